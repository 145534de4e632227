#!/usr/bin/perl
# Writes a GeoIP2 Country database that places 127.0.0.2 in DE, so that a GeoIP rule can be
# tried against a loopback origin.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $file = shift or die "usage: $0 OUTPUT_FILE\n";
my %types = (country => 'map', iso_code => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 4,
    record_size              => 24,
    database_type            => 'GeoIP2-Country',
    languages                => ['en'],
    description              => { en => 'Tarvo engine test database' },
    remove_reserved_networks => 0,
    map_key_type_callback    => sub { $types{ $_[0] } },
);
$tree->insert_network('127.0.0.2/32', { country => { iso_code => 'DE' } });
open my $fh, '>:raw', $file or die "open $file: $!\n";
$tree->write_tree($fh);
close $fh or die "close $file: $!\n";
