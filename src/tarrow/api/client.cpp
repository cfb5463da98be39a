// The signed-in client and the credentials it is built from.
//
// One client serves the whole process. The cache's mutex is held only to test and change
// the cache, never across a sign-in or a request, so a long log stream never holds up a
// status poll. One thread at a time signs in; a caller that finds a sign-in in progress
// waits for it to end and then uses the client it stored, so concurrent first calls share
// a single sign-in. That wait is a wait like any other: Ctrl-C and the caller's deadline end
// it, and one that lasts says what it waits for.
#include "tarrow/api/api.h"

#include "tarrow/state/identity.h"
#include "tarrow/state/session.h"

#include "kaggle/client.h"

#include "support/files.h"
#include "support/notices.h"
#include "support/sync.h"
#include "support/text.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace tarrow::api {

namespace {

struct ClientCache {
    std::mutex lock;  // guards the members below; never held across a sign-in
    std::optional<detail::Fingerprint> key;
    std::shared_ptr<kaggle::Client> value;
    // While a thread signs in: set when that sign-in ends, however it ends. Null otherwise.
    std::shared_ptr<support::Event> signing_in;
    // Moved on by every reset: a sign-in that began before the latest reset hands its client
    // to its caller but does not store it, since the credentials may have changed under it.
    std::uint64_t generation = 0;
    testing::ClientFactory factory;  // empty: the real client
};

ClientCache& cache() {
    static ClientCache instance;
    return instance;
}

std::string env_or_empty(const char* name) {
    return support::files::getenv_opt(name).value_or("");
}

// Where a fresh API token is made.
constexpr std::string_view ACCOUNT_PAGE = "https://www.kaggle.com/settings";

// Whether the credentials come from the environment the program was started in: Kaggle's
// client takes KAGGLE_USERNAME and KAGGLE_KEY over kaggle.json when both are set. A pair this
// process saved itself (auth --setup) is the file's, and `auth --setup` replaces it.
bool credentials_from_environment() {
    for (const char* name : {"KAGGLE_USERNAME", "KAGGLE_KEY"}) {
        const char* given = std::getenv(name);
        if (!given || !*given || env_or_empty(name) != given)
            return false;
    }
    return true;
}

support::ProcessExit sign_in_failure(const std::string& reason) {
    const std::string token_page =
        "\n    Get a fresh token at: " + std::string(ACCOUNT_PAGE) + " → API → Create New Token";
    if (credentials_from_environment())
        return support::ProcessExit(
            "❌  Kaggle auth failed: " + reason +
            "\n    Credentials from the environment: KAGGLE_USERNAME and KAGGLE_KEY" + token_page +
            "\n    Then set KAGGLE_USERNAME and KAGGLE_KEY to its user name and key");
    return support::ProcessExit(
        "❌  Kaggle auth failed: " + reason +
        "\n    Credentials file: " + kaggle::credentials_path().string() + token_page +
        "\n    Then run: " + std::string(identity::CLI_COMMAND) + " auth --setup");
}

// Makes a client from the credentials Kaggle's own client would find. Loading them is this
// program's "authenticate": it fails when none are usable, and sends nothing.
std::shared_ptr<kaggle::Client> make_client(const testing::ClientFactory& factory) {
    if (factory)
        return factory();
    kaggle::Options options;
    options.user_agent = std::string(identity::APP_NAME) + "/" + std::string(identity::VERSION);
    return kaggle::make_http_client(kaggle::load_credentials(), options);
}

// The slow path no cache covers; runs on the thread whose turn it is to sign in, outside the
// cache's lock, and never touches the cache.
std::shared_ptr<kaggle::Client> authenticate(bool force_reauth,
                                             const testing::ClientFactory& factory) {
    if (!force_reauth && session::is_valid()) {
        try {
            return make_client(factory);
        } catch (const std::exception&) {
            session::clear();
        }
    }
    auto refused = [](const std::exception& error) {
        session::clear();
        return sign_in_failure(error.what());
    };
    std::shared_ptr<kaggle::Client> client;
    try {
        client = make_client(factory);
    } catch (const std::exception& error) {
        throw refused(error);
    }
    // A key is only known to work once the service accepted it: one cheap authenticated
    // call, so "verified" in the sign-in cache means verified. Only the service refusing the
    // key fails the sign-in; an outage, a rate limit or a lost connection says nothing about
    // the key, so it passes out as itself and the sign-in cache stays as it was.
    try {
        kaggle::ListKernelsRequest probe;
        probe.mine = true;
        probe.page_size = 1;
        client->list_kernels(probe);
    } catch (const std::exception& error) {
        if (detail::is_auth_error(error))
            throw refused(error);
        throw;
    }
    std::string username;
    try {
        username = client->username();
    } catch (const std::exception& error) {
        throw refused(error);
    }
    // The command goes on with the client the service just accepted, cached or not.
    cache_sign_in(username, std::nullopt);
    return client;
}

using WaitClock = std::chrono::steady_clock;

// How long a wait for another thread's sign-in goes on before it says what it waits for.
constexpr std::chrono::seconds SIGN_IN_SAY_AFTER{1};

// A caller's wait for the sign-in another thread is making (the shell's quota refresher, a
// dashboard poller, the log streamer). The other sign-in ends by itself, within its
// requests' own limits; this wait also ends on Ctrl-C (support::Interrupted) and at the
// thread's CallDeadline (kaggle::DeadlineReached, as a request cut short there; never sooner
// than kaggle::CALL_FLOOR after the wait began), and says once, when it lasts, what it waits
// for (support::notices::waiting: a quiet thread stays quiet).
class SignInWait {
  public:
    SignInWait() : start_(WaitClock::now()) {
        if (const auto deadline = kaggle::CallDeadline::current())
            end_ = std::max(*deadline, start_ + kaggle::CALL_FLOOR);
    }

    // Returns once `ended` is set.
    void until(support::Event& ended) {
        while (!ended.is_set()) {
            support::interrupt::raise_if_pending();
            const auto now = WaitClock::now();
            if (now >= end_)
                throw kaggle::DeadlineReached("Stopped waiting at the deadline for " +
                                              std::string(WAITED_FOR) + ".");
            if (!said_ && now - start_ >= SIGN_IN_SAY_AFTER) {
                said_ = true;
                say(now);
            }
            // Both waits end early when the sign-in ends and on Ctrl-C.
            const WaitClock::time_point next =
                said_ ? end_ : std::min(end_, start_ + SIGN_IN_SAY_AFTER);
            if (next != NO_END)
                ended.wait_for(next - now);
            else
                ended.wait();
        }
    }

  private:
    static constexpr std::string_view WAITED_FOR =
        "the sign-in to Kaggle that another thread of this process is making";

    void say(WaitClock::time_point now) const {
        std::string text = "Waiting for " + std::string(WAITED_FOR);
        if (end_ != NO_END) {
            const double left = std::chrono::duration<double>(end_ - now).count();
            text += "; waiting up to " + std::to_string(std::llround(std::ceil(left))) + " s more";
        }
        support::notices::waiting(text + " (Ctrl-C stops).");
    }

    // No deadline: a plain time point rather than an optional one, which GCC's optimiser
    // took for one read before it was set (-Wmaybe-uninitialized) inside the optional wait.
    static constexpr WaitClock::time_point NO_END = WaitClock::time_point::max();

    WaitClock::time_point start_;
    WaitClock::time_point end_ = NO_END;
    bool said_ = false;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    const unsigned int length = SHA256_DIGEST_LENGTH;
    SHA256_CTX context;
    if (SHA256_Init(&context) != 1 || SHA256_Update(&context, bytes.data(), bytes.size()) != 1 ||
        SHA256_Final(digest, &context) != 1) {
        throw support::Error("SHA-256 digest failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xf];
    }
    return out;
}

namespace detail {

std::string hash_secret(std::string_view value) {
    return value.empty() ? std::string() : sha256_hex(value);
}

Fingerprint credentials_fingerprint() {
    Fingerprint print;
    const fs::path path = kaggle::credentials_path();
    print.cred_path = path.string();
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        print.mtime_ns =
            static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec;
        print.size = static_cast<long long>(info.st_size);
    }
    print.config_dir = env_or_empty("KAGGLE_CONFIG_DIR");
    print.username_digest = hash_secret(env_or_empty("KAGGLE_USERNAME"));
    print.key_digest = hash_secret(env_or_empty("KAGGLE_KEY"));
    return print;
}

}  // namespace detail

std::shared_ptr<kaggle::Client> get_api(bool force_reauth) {
    const detail::Fingerprint before = detail::credentials_fingerprint();
    auto& c = cache();
    std::optional<SignInWait> wait;  // made when a wait begins
    std::shared_ptr<support::Event> mine;
    testing::ClientFactory factory;
    std::uint64_t generation = 0;
    for (;;) {
        std::shared_ptr<support::Event> other;
        {
            std::lock_guard guard(c.lock);
            if (!force_reauth && c.value && c.key == before)
                return c.value;
            if (!c.signing_in) {
                c.signing_in = mine = std::make_shared<support::Event>();
                factory = c.factory;
                generation = c.generation;
                break;
            }
            other = c.signing_in;
        }
        if (!wait)
            wait.emplace();
        wait->until(*other);
    }
    // This thread's turn to sign in; whatever happens, the turn ends and the waiters look
    // again (after a failure the next of them signs in itself).
    auto end_turn = [&c, &mine] {
        {
            std::lock_guard guard(c.lock);
            c.signing_in.reset();
        }
        mine->set();
    };
    std::shared_ptr<kaggle::Client> client;
    try {
        client = authenticate(force_reauth, factory);
    } catch (...) {
        end_turn();
        throw;
    }
    const detail::Fingerprint after = detail::credentials_fingerprint();
    std::shared_ptr<kaggle::Client> dropped = client;  // an older client, released outside the lock
    {
        std::lock_guard guard(c.lock);
        if (c.generation == generation) {
            c.key = after;
            c.value.swap(dropped);
        }
    }
    end_turn();
    return client;
}

void reset_api_cache() {
    auto& c = cache();
    std::shared_ptr<kaggle::Client> dropped;  // released outside the lock
    std::lock_guard guard(c.lock);
    c.key.reset();
    dropped.swap(c.value);
    ++c.generation;
}

WhoamiResult whoami(bool force_reauth) {
    const std::string name = get_api(force_reauth)->username();
    return WhoamiResult{name.empty() ? std::nullopt : std::optional<std::string>(name)};
}

namespace detail {

bool is_auth_error(const std::exception& error) {
    if (auto* refused = dynamic_cast<const kaggle::ApiError*>(&error)) {
        return refused->status() == 401 || refused->status() == 403;
    }
    // These say what went wrong themselves: no answer at all, or no such operation. A port
    // number or a path that happens to hold "403" must not pass for a refusal.
    if (dynamic_cast<const kaggle::TransportError*>(&error) ||
        dynamic_cast<const kaggle::Unavailable*>(&error)) {
        return false;
    }
    const std::string text = support::text::to_lower(error.what());
    for (const char* word : {"401", "403", "unauthorized", "forbidden"}) {
        if (text.find(word) != std::string::npos)
            return true;
    }
    return false;
}

void with_api(const std::function<void(kaggle::Client&)>& call) {
    {
        auto client = get_api();
        try {
            call(*client);
            return;
        } catch (const std::exception& error) {
            if (!is_auth_error(error))
                throw;
        }
    }
    // The cached client went stale in the one way that shows: the service refused it. A
    // second refusal means the credentials are wrong, so there is no third attempt.
    reset_api_cache();
    auto fresh = get_api(true);
    call(*fresh);
}

}  // namespace detail

bool cache_sign_in(const std::string& username, std::optional<std::int64_t> ttl_days) {
    // The cache only spares a later command a sign-in: one that cannot be written (a
    // configuration folder that may not be written) is said once.
    try {
        session::save(username, ttl_days ? *ttl_days : session::get_ttl());
        return true;
    } catch (const support::WriteError&) {
        throw;
    } catch (const std::exception& error) {
        support::notices::warn_once("sign-in-cache", "The sign-in could not be cached (" +
                                                         std::string(error.what()) +
                                                         "); the next command signs in again.");
        return false;
    }
}

bool check_credentials() {
    std::error_code ec;
    if (fs::exists(kaggle::credentials_path(), ec))
        return true;
    return !env_or_empty("KAGGLE_USERNAME").empty() && !env_or_empty("KAGGLE_KEY").empty();
}

fs::path save_credentials(const std::string& username, const std::string& key) {
    const fs::path path = kaggle::credentials_path();
    const fs::path folder = path.parent_path();
    if (!folder.empty()) {
        support::files::make_dirs(folder, 0700);
        ::chmod(folder.c_str(), 0700);  // best effort: an existing folder may not be ours
    }
    const std::string text = "{\n  \"username\": " + support::json::quote(username) +
                             ",\n  \"key\": " + support::json::quote(key) + "\n}";
    // The temporary file is created 0600, so the key is never readable by others, and the
    // rename keeps the working file intact when the write fails.
    support::files::write_atomic(path, text, {.mode = 0600, .make_parents = std::nullopt});
    ::chmod(path.c_str(), 0600);
    // Seen by every later credentials lookup of this process (they read through getenv_opt);
    // the process environment stays untouched while other threads may be reading it.
    support::files::set_env("KAGGLE_USERNAME", username);
    support::files::set_env("KAGGLE_KEY", key);
    reset_api_cache();
    return path;
}

Json WhoamiResult::to_json() const {
    Json out = Json::object();
    out["username"] = username ? Json(*username) : Json(nullptr);
    return out;
}

namespace testing {

void set_client_factory(ClientFactory factory) {
    auto& c = cache();
    std::shared_ptr<kaggle::Client> dropped;
    std::lock_guard guard(c.lock);
    c.factory = std::move(factory);
    c.key.reset();
    dropped.swap(c.value);
    ++c.generation;
}

}  // namespace testing

}  // namespace tarrow::api
