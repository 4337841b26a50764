// What --web-config makes of the server's sockets: the TLS context that both
// take their connections with (certificate, client CA, client certificates
// asked for, versions), the HTTP side's users, and the password checks,
// bounded so that a flood of wrong passwords cannot take every core.  The
// file is read again at SIGHUP: new connections take the new certificates
// and users, those open keep theirs.
#ifndef PNPFN_BRIDGEPERF_SERVER_TLS_H
#define PNPFN_BRIDGEPERF_SERVER_TLS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridgeperf/server/web_config.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace bp {

// An OpenSSL SSL_CTX, freed with the last holder.
using SslContext = std::shared_ptr<ssl_ctx_st>;

// The HTTP side's users and their bcrypt hashes.
class Users {
public:
    explicit Users(std::vector<std::pair<std::string, std::string>> users);
    // The stored hash of a user; null when there is no such user.
    const std::string* hash(std::string_view user) const;

private:
    std::unordered_map<std::string, std::string> hashes_;
};

// The web config in force, swapped whole at a reload.
class WebSecurity {
public:
    // The rules the file must keep at every load: whether the sockets speak
    // TLS (fixed at the start) and what an address beyond loopback needs.
    struct Rules {
        std::string http, ingest;  // the addresses as given, for the messages
        bool http_loopback = true, ingest_loopback = true, insecure_listen = false;
    };
    // Reads the file and loads the certificates it names; an empty path:
    // no web config, which the rules may refuse.  False with error naming
    // the file (or option) and what is wrong; what was in force stays.
    bool load(const std::string& path, std::string& error);
    // Again, from the same file, keeping the rules of the start.
    bool reload(std::string& error);
    // Before the first load.
    void set_rules(Rules r) { rules_ = r; }

    bool on() const { return loaded_; }
    // The file in force; null without one.  The loading thread's only.
    const WebConfig* config() const { return config_ ? &*config_ : nullptr; }
    const std::string& path() const { return path_; }
    // Null when the sockets speak plain TCP.
    SslContext tls() const;
    // Null when the HTTP side asks for no user.
    std::shared_ptr<const Users> users() const;

private:
    bool rules_kept(const WebConfig* config, std::string& error) const;

    std::string path_;
    Rules rules_;
    std::optional<WebConfig> config_;
    bool loaded_ = false, with_tls_ = false;
    mutable std::mutex mutex_;
    SslContext tls_;
    std::shared_ptr<const Users> users_;
};

// Checks of Basic authentication.  A password once verified is remembered
// for kRemembered, by a SHA-256 of the user, the password and the stored
// hash (never the password itself); any other check runs bcrypt on one of
// kCheckers threads.  At most kQueue checks wait for them, each at most
// kWait: beyond, the request is told to try again later.
class PasswordChecker {
public:
    enum class Verdict { Ok, Denied, Busy };
    static constexpr unsigned kCheckers = 2;
    static constexpr size_t kQueue = 32;
    static constexpr std::chrono::seconds kWait{2};
    static constexpr std::chrono::seconds kRemembered{60};
    static constexpr size_t kRememberedMax = 1024;

    PasswordChecker() = default;
    ~PasswordChecker();  // stops
    PasswordChecker(const PasswordChecker&) = delete;
    PasswordChecker& operator=(const PasswordChecker&) = delete;

    void start();
    void stop();  // the checks still waiting are dropped, their callbacks not called

    // At once, without bcrypt: Ok for a password remembered, Denied for a
    // header that is missing or not Basic credentials; false when a check
    // must run (check()).
    bool quick(const Users& users, std::string_view authorization, Verdict& out);
    // On a checker thread; done(verdict) is called there.  False when
    // kQueue checks already wait (or at the stop): the request gets Busy.
    bool check(std::shared_ptr<const Users> users, std::string_view authorization,
               std::function<void(Verdict)> done);

private:
    struct Job {
        std::shared_ptr<const Users> users;
        std::string user, password;
        std::chrono::steady_clock::time_point queued;
        std::function<void(Verdict)> done;
    };
    void run();
    Verdict verify(const Users& users, const std::string& user, const std::string& password);
    bool remembered(const std::string& key);
    void remember(const std::string& key);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> waiting_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    // digest -> until when
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> remembered_;
    std::string dummy_hash_;  // checked for unknown users, so that they take as long
};

// "Basic dXNlcjpwYXNz" taken apart; false when it is not that.
bool basic_credentials(std::string_view authorization, std::string& user, std::string& password);

// OpenSSL's last error as text, and its queue cleared.
std::string ssl_error_text();

}  // namespace bp

#endif
