/*
 * Fetches an update manifest with libcurl, and downloads, verifies and installs the package a
 * manifest names. Each spawn function moves its arguments into a detached, named thread that runs
 * the matching update thread function. A check marks the state as checking, fetches and parses the
 * manifest, and stores the manifest or the error text when it ends. An install is handed its
 * manifest by the caller and moves the state through Downloading, Installing and Restarting, or
 * ends in Failed. Inner steps return failures as a Result whose text often gains a prefix on the
 * way up; the state is written only through modify and set_install_state.
 */
#include "desktop/updater/updater.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/child_process.hpp"
#include "common/curl.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"

// POSIX leaves this declaration to the program; start_detached passes it on, so the relaunched
// application gets this process's environment.
extern char** environ;

namespace desktop {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int code) { return std::strerror(code); }

// ---------------------------------------------------------------------------------------
// libcurl

std::string curl_text(CURLcode code, const char* detail) {
    // The error buffer stays empty when a call fails without writing to it; the general text for
    // the code stands in then.
    if (detail != nullptr && detail[0] != '\0') return detail;
    return curl_easy_strerror(code);
}

// The settings both transfers share; each failure is "{step}: {libcurl's error}".
common::Result<void> set_common(CURL* curl, const std::string& url, const FetchOptions& options, char* detail,
                                const char* follow_step) {
    const auto set = [&](const char* step, CURLcode code) -> common::Result<void> {
        if (code != CURLE_OK) return common::fail(fmt::format("{}: {}", step, curl_text(code, detail)));
        return {};
    };
    // Built once, at the first transfer; C++ lets one thread run this initialisation if a check
    // and an install get here together.
    static const std::string user_agent = fmt::format("zev-vpn/{}", APP_VERSION);
    // Time-outs must not rely on signals in a threaded program.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps the pointer and not a copy, so the caller's array must still exist while the
    // transfer runs.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    if (auto r = set("set url", curl_easy_setopt(curl, CURLOPT_URL, url.c_str())); !r) return r;
    // Only web transfers: a manifest must not make the application read local files.
    if (auto r = set("set url", curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https")); !r) return r;
    if (auto r = set("set user agent", curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str())); !r) return r;
    // The step name comes from the caller because the two transfers word this failure differently.
    if (auto r = set(follow_step, curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L)); !r) return r;
    // libcurl keeps a separate list for redirect targets, so it is narrowed to the same two
    // schemes.
    if (auto r = set(follow_step, curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https")); !r) return r;
    if (options.ca_file) {
        if (auto r = set("set ca file", curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str())); !r) return r;
    }
    return {};
}

// libcurl calls this once for each piece of the body, which has no terminating null, so the length
// must be passed on. Returning anything but the full byte count would abort the transfer.
std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Gives 0 when no code can be read, which both callers reject: one wants exactly 200, the other
// 200 to 299.
long response_code(CURL* curl) {
    long code = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
    return code;
}

// A server's text as it goes into an error: at most kMaxBodyInError bytes, never cut
// inside a character.
std::string bounded(std::string_view body) {
    if (body.size() <= kMaxBodyInError) return common::utf8_lossy(body);
    // body[cut] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the
    // cut lies inside a character, so it moves back to that character's first byte. With a
    // three-byte character at bytes 511 to 513, the cut goes from 512 to 511 and the whole
    // character is left out. The ellipsis comes on top of the limit.
    std::size_t cut = kMaxBodyInError;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    return common::utf8_lossy(body.substr(0, cut)) + "…";
}

// ---------------------------------------------------------------------------------------
// The checks

void finish_check(SharedUpdateState& state, common::Result<UpdateManifest> result) {
    // The end of the check and its outcome go into one modify call, so they form a single change
    // of the state.
    state.modify([&](UpdateState& s) {
        s.checking = false;
        if (!result) {
            // A failed check leaves `latest` alone, so a manifest found earlier stays on offer.
            s.last_error = result.error().what();
            return;
        }
        s.latest = std::move(*result);
        s.last_error.reset();
        // A good check clears the failure of an earlier install. The other phases are kept, since
        // an install may be running in its own thread.
        if (std::holds_alternative<install_phase::Failed>(s.install)) s.install = install_phase::Idle{};
    });
}

// The caller must have set `checking` already; finish_check clears it on success and failure
// alike. The fetch runs outside modify, so the state is not held during network waits.
void check_once(const std::string& location, SharedUpdateState& state, const FetchOptions& options) {
    finish_check(state, fetch_manifest(location, options));
}

// ---------------------------------------------------------------------------------------
// The install

bool is_sha256_hex(std::string_view text) {
    // SHA-256 has 32 bytes, written as two hex digits each. Both letter cases pass here, and
    // install lowers the text before it compares.
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// A version that can stand in a file name as it is.
bool is_plain_version(std::string_view version) {
    // The empty test must come first, since front() on an empty view is undefined. No slash is
    // allowed below, so the version cannot name another folder: "1.2.0~rc1" passes, "../x" does
    // not.
    if (version.empty() || version.size() > 64 || version.front() == '.' || version.front() == '-') return false;
    return std::ranges::all_of(version, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
               c == '+' || c == '~';
    });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Hashes the file as it lies on disk, in 64 KiB pieces, and gives lower-case hex. O_NOFOLLOW makes
// the open fail if the last part of the path is a symbolic link.
common::Result<std::string> file_sha256(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return common::fail(fmt::format("open {}: {}", path.string(), errno_text(errno)));
    // The context is freed on every return path by its deleter; the descriptor is closed by hand
    // on each of them.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        return common::fail("digest setup failed");
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            int code = errno;
            ::close(fd);
            return common::fail(fmt::format("read {}: {}", path.string(), errno_text(code)));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::string hex;
    // Two digits per byte keep the leading zero: byte 10 becomes "0a". Without the padding the
    // text could be shorter than 64 characters and never match.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// The context both transfer callbacks receive. It owns nothing: install opens and closes the
// descriptor, and the state must outlive the transfer.
struct Download {
    int fd = -1;
    bool write_failed = false;
    SharedUpdateState* state = nullptr;
};

// write may take fewer bytes than it is given, so the loop goes on from where it stopped: if 10000
// of 16384 bytes are taken, the next call offers the remaining 6384. The flag lets install report
// a disk failure instead of libcurl's general text.
std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* context) {
    auto* download = static_cast<Download*>(context);
    const std::size_t total = size * count;
    for (std::size_t written = 0; written < total;) {
        ssize_t n = ::write(download->fd, data + written, total - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            download->write_failed = true;
            return 0;  // fails the transfer
        }
        written += static_cast<std::size_t>(n);
    }
    return total;
}

int report_progress(void* context, curl_off_t expected, curl_off_t received, curl_off_t, curl_off_t) {
    auto* download = static_cast<Download*>(context);
    // The expected size is 0 while it is unknown; the last fraction shown then stays.
    if (expected > 0) {
        // Divided as double, because a float cannot hold large byte counts exactly. 5000000 of
        // 20000000 bytes gives 0.25.
        const float fraction =
            std::clamp(static_cast<float>(static_cast<double>(received) / static_cast<double>(expected)), 0.0f, 1.0f);
        set_install_state(*download->state, install_phase::Downloading{fraction});
    }
    // Any other value would abort the transfer.
    return 0;
}

// Runs `argv` to its end with standard error captured; "{program} exited {status}: {stderr}".
common::Result<void> run_to_end(const std::vector<std::string>& argv) {
    if (argv.empty()) return common::fail("no installer given");
    // The installer waits for the user at the authentication dialog first.
    const common::ChildRun run{argv.front(), {argv.begin() + 1, argv.end()}, common::system_tool_environment(),
                               std::nullopt, std::nullopt, std::chrono::minutes(30)};
    auto exit = common::run_child(run);
    if (!exit) return std::unexpected(exit.error());
    if (exit->timed_out) return common::fail(fmt::format("{} timed out", argv[0]));
    if (exit->exit_code == 0) return {};
    // Exit code 1 reads "exited 1", an end by signal 9 reads "exited on signal 9".
    const std::string how = exit->signal == 0 ? fmt::format("{}", exit->exit_code)
                                              : fmt::format("on signal {}", exit->signal);
    return common::fail(fmt::format("{} exited {}: {}", argv[0], how, bounded(common::trim_white_space(exit->errors))));
}

// Starts `argv` in a session of its own and leaves it running.
common::Result<void> start_detached(const std::vector<std::string>& argv) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // In its own session the new program is cut off from this one's controlling terminal and its
    // signals.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> args;
    // These pointers borrow from `argv`, which must stay unchanged until the spawn returns; the
    // list has to end with a null pointer.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number rather than setting errno, and does not search PATH, so
    // the first argument must be a path. The caller must pass at least that one.
    const int spawned = ::posix_spawn(&pid, argv[0].c_str(), nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return common::fail(fmt::format("{}: {}", argv[0], errno_text(spawned)));
    return {};
}

// Downloads, checks and installs; the error text becomes the Failed phase.
common::Result<void> install(const UpdateManifest& manifest, SharedUpdateState& state, const InstallOptions& options) {
    // Set before the manifest is looked at, so even one refused at once goes from Downloading to
    // Failed.
    set_install_state(state, install_phase::Downloading{0});
    // Nothing downloaded runs unchecked, and manifest texts never reach a path unchecked.
    if (!is_sha256_hex(manifest.sha256)) return common::fail("manifest has no valid sha256");
    if (!is_plain_version(manifest.version)) return common::fail("manifest version is not usable in a file name");
    if (manifest.url.empty()) return common::fail("manifest has no url");

    // The application to start again, taken before the package replaces its file.
    std::vector<std::string> relaunch = options.relaunch;
    if (relaunch.empty()) {
        std::error_code error;
        // Once the running file has been replaced, Linux marks this link's target as deleted and
        // it no longer names a usable path.
        auto self = fs::read_symlink("/proc/self/exe", error);
        if (error) return common::fail(fmt::format("current_exe: {}", error.message()));
        relaunch = {self.string()};
    }

    fs::path root = options.temp_root;
    if (root.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        root = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    }
    std::string folder = (root / "zev-update-XXXXXX").string();
    // mkdtemp writes the real name over the six X's in place and makes the folder open to this
    // user alone.
    if (::mkdtemp(folder.data()) == nullptr) return common::fail(fmt::format("create download folder: {}", errno_text(errno)));
    const fs::path package = fs::path(folder) / fmt::format("ZevVPN-{}.deb", manifest.version);
    // O_EXCL makes the open fail if the name already exists, and O_CLOEXEC keeps the descriptor
    // out of the installer and the relaunched program.
    Download download{::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), false, &state};
    if (download.fd < 0) return common::fail(fmt::format("create package: {}", errno_text(errno)));

    auto curl = common::new_curl_easy();
    if (!curl) {
        ::close(download.fd);
        return common::fail("download: cannot create a transfer");
    }
    char detail[CURL_ERROR_SIZE] = {};
    // The steps sit in a lambda so that each early return still reaches the one close below it.
    auto transfer = [&]() -> common::Result<long> {
        if (auto r = set_common(curl.get(), manifest.url, options.fetch, detail, "set follow"); !r) {
            return std::unexpected(r.error());
        }
        const auto set = [&](const char* step, CURLcode code) -> common::Result<void> {
            if (code != CURLE_OK) return common::fail(fmt::format("{}: {}", step, curl_text(code, detail)));
            return {};
        };
        // The limit covers the whole download, in seconds.
        if (auto r = set("set timeout", curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 300L)); !r) return std::unexpected(r.error());
        // libcurl leaves progress reports off by default; without this, report_progress would not
        // be called.
        if (auto r = set("enable progress", curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L)); !r) return std::unexpected(r.error());
        if (auto r = set("attach write", curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_to_file)); !r) return std::unexpected(r.error());
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &download);
        if (auto r = set("attach progress", curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, report_progress)); !r) return std::unexpected(r.error());
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &download);
        if (CURLcode code = curl_easy_perform(curl.get()); code != CURLE_OK) {
            std::string why = download.write_failed ? "write to package failed" : curl_text(code, detail);
            return common::fail(fmt::format("download {}: {}", manifest.url, why));
        }
        return response_code(curl.get());
    };
    auto code = transfer();
    ::close(download.fd);
    if (!code) return std::unexpected(code.error());
    // An HTTP error status does not make the transfer itself fail, so the file may hold an error
    // page; the status must be tested before the package is used.
    if (*code < 200 || *code > 299) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return common::fail(fmt::format("HTTP {} from {}", *code, manifest.url));
    }

    // This phase also covers the hashing.
    set_install_state(state, install_phase::Installing{});
    auto digest = file_sha256(package);
    if (!digest) return common::fail(fmt::format("sha256: {}", digest.error().what()));
    if (*digest != lower(manifest.sha256)) return common::fail("sha256 mismatch");

    std::vector<std::string> installer = options.installer;
    installer.push_back(package.string());
    if (auto installed = run_to_end(installer); !installed) {
        return common::fail(fmt::format("install: {}", installed.error().what()));
    }
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail a finished install.
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    // The new program starts while this one still runs; update_install_thread ends this process
    // after the restart delay.
    if (auto started = start_detached(relaunch); !started) {
        return common::fail(fmt::format("relaunch: {}", started.error().what()));
    }
    set_install_state(state, install_phase::Restarting{});
    return {};
}

// Names the calling thread; Linux keeps 15 bytes of a name.
void name_thread(std::string_view name) {
    // Linux refuses a longer name instead of cutting it. Both check threads therefore show as
    // "zev-update-chec", the install thread as "zev-update-inst".
    const std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

template <class F>
common::Result<void> spawn_named(std::string name, F body) {
    // std::thread throws when no thread can be started, and that becomes the returned error. The
    // try does not reach into the running thread: an exception leaving `body` would end the
    // process.
    try {
        std::thread([name = std::move(name), body = std::move(body)]() mutable {
            name_thread(name);
            body();
        }).detach();
        return {};
    } catch (const std::system_error& error) {
        return common::fail(error.what());
    }
}

}  // namespace

common::Result<UpdateManifest> fetch_manifest(const std::string& location, const FetchOptions& options) {
    auto curl = common::new_curl_easy();
    if (!curl) return common::fail("request failed: cannot create a transfer");
    char detail[CURL_ERROR_SIZE] = {};
    if (auto r = set_common(curl.get(), location, options, detail, "set follow redirects"); !r) {
        return std::unexpected(r.error());
    }
    if (CURLcode code = curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 15L); code != CURLE_OK) {
        return common::fail(fmt::format("set connect timeout: {}", curl_text(code, detail)));
    }
    // This limit includes the time spent connecting.
    if (CURLcode code = curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 15L); code != CURLE_OK) {
        return common::fail(fmt::format("set timeout: {}", curl_text(code, detail)));
    }
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    if (CURLcode code = curl_easy_perform(curl.get()); code != CURLE_OK) {
        return common::fail(fmt::format("request failed: {}", curl_text(code, detail)));
    }
    // Redirects have been followed by now, so this is the last answer's status. Other successes,
    // such as 204, are refused too, as they bring no manifest to parse.
    if (long status = response_code(curl.get()); status != 200) {
        return common::fail(fmt::format("unexpected status {} from {}", status, location));
    }
    if (auto utf8 = common::check_utf8(body); !utf8) {
        return common::fail(fmt::format("response is not utf-8: {}", utf8.error().what()));
    }
    auto manifest = parse_update_manifest(body);
    if (!manifest) return common::fail(fmt::format("parse manifest: {}; body={}", manifest.error().what(), bounded(body)));
    return manifest;
}

void update_check_thread(const std::string& location, std::optional<std::chrono::milliseconds> interval,
                         const std::shared_ptr<SharedUpdateState>& state, const FetchOptions& options,
                         std::stop_token stop) {
    // Nothing else uses these two; they only make a sleep that a stop request can cut short.
    std::mutex mutex;
    std::condition_variable_any wake;
    for (;;) {
        state->modify([](UpdateState& s) {
            s.checking = true;
            s.last_error.reset();
        });
        check_once(location, *state, options);
        if (!interval) return;
        std::unique_lock lock(mutex);
        // The predicate is always false, so the wait ends only when the interval is over or a stop
        // is requested, and it returns false both times; stop_requested() tells the two apart. A
        // stop during a fetch takes effect after that fetch has ended.
        if (wake.wait_for(lock, stop, *interval, [] { return false; }) || stop.stop_requested()) return;
    }
}

void update_check_once_thread(const std::string& location, const std::shared_ptr<SharedUpdateState>& state,
                              const FetchOptions& options) {
    // Testing and setting the flag in one modify call keeps two one-shot checks from both finding
    // it clear.
    const bool started = state->modify([](UpdateState& s) {
        if (s.checking) return false;
        s.checking = true;
        s.last_error.reset();
        return true;
    });
    if (started) check_once(location, *state, options);
}

void update_install_thread(const UpdateManifest& manifest, const std::shared_ptr<SharedUpdateState>& state,
                           const InstallOptions& options) {
    if (auto installed = install(manifest, *state, options); !installed) {
        set_install_state(*state, install_phase::Failed{installed.error().what()});
        return;
    }
    // Until the delay is over the state shows Restarting.
    std::this_thread::sleep_for(options.restart_delay);
    if (options.exit_process) {
        // A supplied function may return, as one that only records the call would; the thread then
        // just ends.
        options.exit_process();
        return;
    }
    // _exit runs no exit handlers or static destructors while other threads are still active, and
    // it does not flush stdio, so that is done first.
    std::fflush(nullptr);
    ::_exit(0);
}

common::Result<void> spawn_update_check(std::string location, std::shared_ptr<SharedUpdateState> state,
                                        FetchOptions options) {
    // The closure owns its values because the detached thread outlives this call; the references
    // handed on point into the closure.
    return spawn_named("zev-update-check", [location = std::move(location), state = std::move(state),
                                            options = std::move(options)] {
        // 21600 seconds become 21600000 milliseconds. No stop token is passed, so these checks go
        // on until the process ends.
        update_check_thread(location, std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateCheckInterval),
                            state, options);
    });
}

common::Result<void> spawn_update_check_once(std::string location, std::shared_ptr<SharedUpdateState> state,
                                             FetchOptions options) {
    return spawn_named("zev-update-check-once", [location = std::move(location), state = std::move(state),
                                                 options = std::move(options)] {
        update_check_once_thread(location, state, options);
    });
}

common::Result<void> spawn_update_install(UpdateManifest manifest, std::shared_ptr<SharedUpdateState> state,
                                          InstallOptions options) {
    // The thread works on its own manifest, so a later check that replaces `latest` does not
    // change a running install.
    return spawn_named("zev-update-install", [manifest = std::move(manifest), state = std::move(state),
                                              options = std::move(options)] {
        update_install_thread(manifest, state, options);
    });
}

}  // namespace desktop
