/*
 * Makes a GeoIP database that exists as bytes in memory usable by libmaxminddb, which opens
 * databases by path. The bytes go into an anonymous memory file, which is mapped through its /proc
 * path, and lookups then read that mapping until the object is destroyed.
 */
#include "vpn_stack/routing/geoip_database.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "runtime/io/socket_wrap.hpp"

namespace vpn_stack::load_balance {
namespace {

// Loops because write may take fewer bytes than asked: if 10 bytes are left and 4 are taken, the
// next round sends the last 6. An empty span succeeds without a call.
common::Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return common::fail(fmt::format("write geoip memory file failed: {}", std::strerror(errno)));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

common::Result<std::shared_ptr<const GeoIpDatabase>> GeoIpDatabase::open(std::span<const std::uint8_t> bytes) {
    // Closed when the open is done, whatever its outcome.
    const common::OwnedFd file(::memfd_create("tarvo-geoip", MFD_CLOEXEC));
    if (file.get() < 0) {
        return common::fail(fmt::format("create geoip memory file failed: {}", std::strerror(errno)));
    }
    if (auto written = write_all(file.get(), bytes); !written) return std::unexpected(written.error());

    std::shared_ptr<GeoIpDatabase> database(new GeoIpDatabase());
    // The path resolves only while the descriptor is open, so MMDB_open has to run before this
    // function returns. The mapping it creates survives the close.
    const std::string path = fmt::format("/proc/self/fd/{}", file.get());
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &database->db_);
    if (status != MMDB_SUCCESS) {
        // MMDB_open leaves nothing to close on failure; keep the destructor from trying.
        database->db_ = MMDB_s{};
        return common::fail(fmt::format("open geoip database failed: {}", MMDB_strerror(status)));
    }
    return database;
}

GeoIpDatabase::~GeoIpDatabase() {
    // A null file_content marks a database that was never opened or was cleared after a failed
    // open.
    if (db_.file_content != nullptr) MMDB_close(&db_);
}

// The returned view points into the mapped database and isn't NUL-terminated, so it must not
// outlive this object. An address without an entry, or an entry without a text country code, gives
// an empty result.
std::optional<std::string_view> GeoIpDatabase::country_code(const sockaddr& address) const {
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&db_, &address, &mmdb_error);
    if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;

    MMDB_entry_data_s code{};
    if (MMDB_get_value(&result.entry, &code, "country", "iso_code", nullptr) != MMDB_SUCCESS) return std::nullopt;
    if (!code.has_data || code.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
    return std::string_view(code.utf8_string, code.data_size);
}

}  // namespace vpn_stack::load_balance
