#!/usr/bin/perl
# Writes the small GeoIP2 Country databases the routing tests use into the given directory.
#   v4_us_de.mmdb  IPv4-only: 192.0.2.0/24 US, 198.51.100.0/24 DE,
#                  203.0.113.0/25 a country without an ISO code, 203.0.113.128/25 no record
#   v6_fr_jp.mmdb  IPv6 with the IPv4 subtree: 192.0.2.0/24 GB, 198.51.100.0/24 FR,
#                  203.0.113.0/24 JP, 2001:db8::/32 JP
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $dir = shift or die "usage: $0 OUTPUT_DIR\n";

my %types = (country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string');

sub write_db {
    my ($file, $ip_version, @networks) = @_;
    my $tree = MaxMind::DB::Writer::Tree->new(
        ip_version               => $ip_version,
        record_size              => 24,
        database_type            => 'GeoIP2-Country',
        languages                => ['en'],
        description              => { en => "Tarvo routing test database $file" },
        remove_reserved_networks => 0,
        map_key_type_callback    => sub { $types{ $_[0] } },
    );
    while (my ($network, $record) = splice(@networks, 0, 2)) {
        $tree->insert_network($network, $record);
    }
    open my $fh, '>:raw', "$dir/$file" or die "open $dir/$file: $!\n";
    $tree->write_tree($fh);
    close $fh or die "close $dir/$file: $!\n";
}

write_db('v4_us_de.mmdb', 4,
    '192.0.2.0/24'     => { country => { iso_code => 'US' } },
    '198.51.100.0/24'  => { country => { iso_code => 'DE' } },
    '203.0.113.0/25'   => { country => { names => { en => 'Nowhere' } } });

write_db('v6_fr_jp.mmdb', 6,
    '192.0.2.0/24'     => { country => { iso_code => 'GB' } },
    '198.51.100.0/24'  => { country => { iso_code => 'FR' } },
    '203.0.113.0/24'   => { country => { iso_code => 'JP' } },
    '2001:db8::/32'    => { country => { iso_code => 'JP' } });
