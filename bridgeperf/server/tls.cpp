// The TLS context made with OpenSSL from the web config, the users, and the
// password checks: bcrypt through libxcrypt's crypt_rn, compared in
// constant time, on a few threads of their own.
#include "bridgeperf/server/tls.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bp {
namespace {

using Clock = std::chrono::steady_clock;

// Ten times the major version plus the minor: 12 gives TLS1_2_VERSION. Any number not listed, 13
// included, gives TLS 1.3.
int tls_version(int v) {
    switch (v) {
        case 10:
            return TLS1_VERSION;
        case 11:
            return TLS1_1_VERSION;
        case 12:
            return TLS1_2_VERSION;
        default:
            return TLS1_3_VERSION;
    }
}

// Client certificates asked for but not verified (RequestClientCert,
// RequireAnyClientCert): any certificate is taken.
extern "C" int take_any_certificate(int, X509_STORE_CTX*) { return 1; }

// A file the context reads: readable, or a message that says why not.
bool readable(const std::string& path, std::string& why) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        // errno is read straight after fopen(), before another call can change it.
        why = std::strerror(errno);
        return false;
    }
    std::fclose(f);
    return true;
}

// Needs c.tls to be set; load() calls it only then. Each failure fills error and returns an empty
// context, so a half-configured one never gets out.
SslContext make_context(const WebConfig& c, std::string& error) {
    const TlsSettings& t = *c.tls;
    auto fail = [&](const char* key, const std::string& file, const std::string& what) {
        error = "web config \"" + c.path + "\": tls_server_config: " + key + " \"" + file +
                "\": " + what;
        return SslContext();
    };
    // OpenSSL's error queue belongs to the thread. Entries left by earlier work would otherwise
    // turn up in the messages made here.
    ERR_clear_error();
    // The deleter given here frees the context on every early return below.
    SslContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) {
        error = "cannot make a TLS context: " + ssl_error_text();
        return nullptr;
    }
    SSL_CTX* x = ctx.get();
    SSL_CTX_set_min_proto_version(x, tls_version(t.min_version));
    SSL_CTX_set_max_proto_version(x, tls_version(t.max_version));
    // The last option takes a peer that closes without a TLS close_notify as an ordinary end of
    // the stream, not as an error.
    SSL_CTX_set_options(x, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Buffers of idle connections given back.
    SSL_CTX_set_mode(x, SSL_MODE_RELEASE_BUFFERS);
    std::string why;
    if (!readable(t.cert_file, why)) return fail("cert_file", t.cert_file, why);
    // The certificate goes in before the key, so that loading the key compares the two and can
    // report a mismatch.
    if (SSL_CTX_use_certificate_chain_file(x, t.cert_file.c_str()) != 1)
        return fail("cert_file", t.cert_file, "not a PEM certificate (" + ssl_error_text() + ")");
    if (!readable(t.key_file, why)) return fail("key_file", t.key_file, why);
    if (SSL_CTX_use_PrivateKey_file(x, t.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Peeked at before ssl_error_text() is called, since that empties the queue and the reason
        // would be gone.
        const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        return fail(
            "key_file", t.key_file,
            (mismatch ? "is not the key of cert_file's certificate (" : "not a PEM private key (") +
                ssl_error_text() + ")");
    }
    // A key of another type than the certificate's has nothing to be compared with when it is
    // loaded; this check catches it.
    if (SSL_CTX_check_private_key(x) != 1)
        return fail("key_file", t.key_file,
                    "is not the key of cert_file's certificate (" + ssl_error_text() + ")");
    // The file is read twice for two uses: the first load gives the authorities that client
    // certificates are verified against, the second the names sent to clients so that they can
    // pick a certificate.
    if (!t.client_ca_file.empty()) {
        if (!readable(t.client_ca_file, why)) return fail("client_ca_file", t.client_ca_file, why);
        if (SSL_CTX_load_verify_locations(x, t.client_ca_file.c_str(), nullptr) != 1)
            return fail("client_ca_file", t.client_ca_file,
                        "not PEM certificates (" + ssl_error_text() + ")");
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(t.client_ca_file.c_str());
        if (!names)
            return fail("client_ca_file", t.client_ca_file,
                        "holds no certificate (" + ssl_error_text() + ")");
        // The context takes ownership of names, so they are not freed here.
        SSL_CTX_set_client_CA_list(x, names);
    }
    // SSL_VERIFY_PEER asks the client for a certificate, and the FAIL_IF_NO_PEER_CERT flag ends
    // the handshake when none comes. With a null callback OpenSSL's own verification result
    // stands; take_any_certificate overrides it.
    switch (t.client_auth) {
        case ClientAuth::NoClientCert:
            SSL_CTX_set_verify(x, SSL_VERIFY_NONE, nullptr);
            break;
        case ClientAuth::RequestClientCert:
            SSL_CTX_set_verify(x, SSL_VERIFY_PEER, take_any_certificate);
            break;
        case ClientAuth::RequireAnyClientCert:
            SSL_CTX_set_verify(x, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               take_any_certificate);
            break;
        case ClientAuth::VerifyClientCertIfGiven:
            SSL_CTX_set_verify(x, SSL_VERIFY_PEER, nullptr);
            break;
        case ClientAuth::RequireAndVerifyClientCert:
            SSL_CTX_set_verify(x, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            break;
    }
    // Resumed sessions keep their client's verification.
    static const unsigned char kSessionContext[] = "bridgeperf";
    // The id is the 10 letters without the closing zero byte. Without an id, OpenSSL refuses to
    // resume sessions once client certificates are asked for.
    SSL_CTX_set_session_id_context(x, kSessionContext, sizeof kSessionContext - 1);
    // Calls that succeeded may still have left entries behind, which a later error on this thread
    // would report as its own.
    ERR_clear_error();
    return ctx;
}

// The digest comes back as raw bytes, 32 of them, not as hex text.
std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(md), n);
}

// The key a verified password is remembered by.
std::string remembered_key(const std::string& user, const std::string& password,
                           const std::string& hash) {
    std::string material;
    // The exact final size, the 2 being the separators: the string never grows, so no outgrown
    // buffer with the password in it is left uncleansed.
    material.reserve(user.size() + password.size() + hash.size() + 2);
    material += user;
    // The zero bytes keep the parts apart: user "ab" with password "c" differs from user "a" with
    // "bc". As the hash is part of the key, a user whose hash changes at a reload is no longer
    // remembered.
    material += '\0';
    material += password;
    material += '\0';
    material += hash;
    std::string key = sha256(material);
    OPENSSL_cleanse(material.data(), material.size());
    return key;
}

// bcrypt of password with the setting (and salt) of hash, compared with it
// in constant time.
bool bcrypt_matches(const std::string& password, const std::string& hash) {
    // On the heap, as crypt_data is large for a thread's stack.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), int(sizeof *data));
    // The lengths are compared first, so that the comparison cannot read past the end of out. out
    // points into data, which is why data is cleansed only afterwards.
    bool ok =
        out && std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof *data);
    return ok;
}

}  // namespace

// Takes the errors off this thread's queue, oldest first, and joins them with "; ". A second call
// straight after finds the queue empty and says "no reason given".
std::string ssl_error_text() {
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "no reason given" : text;
}

Users::Users(std::vector<std::pair<std::string, std::string>> users) {
    for (auto& [name, hash] : users) hashes_.emplace(std::move(name), std::move(hash));
}

// The pointer leads into this object's own table, so it is good only as long as the caller keeps
// the Users alive.
const std::string* Users::hash(std::string_view user) const {
    const auto it = hashes_.find(std::string(user));
    return it == hashes_.end() ? nullptr : &it->second;
}

// Says whether config, or no config at all when null, may take effect. The result is read from
// error at the end, so error must come in empty; load() sees to that.
bool WebSecurity::rules_kept(const WebConfig* config, std::string& error) const {
    // Applies from the second load on: the first one decides whether TLS is on, and later ones
    // must agree with it.
    if (config && loaded_ && bool(config->tls) != with_tls_) {
        const WebConfig& c = *config;
        error = "web config \"" + c.path + "\": tls_server_config " +
                (with_tls_ ? "removed" : "added") +
                ": the sockets speak TLS or not from the start; restart the server for that";
        return false;
    }
    if (rules_.insecure_listen) return true;
    if (!rules_.http_loopback) error = beyond_loopback_refusal(config, "--http", rules_.http);
    // Asked only when --http raised no objection, so the first refusal is the one reported.
    if (error.empty() && !rules_.ingest_loopback)
        error = beyond_loopback_refusal(config, "--ingest", rules_.ingest);
    return error.empty();
}

// Everything is read, checked and built in locals first, so a failure at any step leaves the
// running context and users as they were. An empty path only checks the listening rules and
// installs nothing.
bool WebSecurity::load(const std::string& path, std::string& error) {
    error.clear();
    if (path.empty()) return rules_kept(nullptr, error);
    WebConfig c;
    if (!load_web_config(path, c, error)) return false;
    if (!rules_kept(&c, error)) return false;
    SslContext ctx;
    if (c.tls && !(ctx = make_context(c, error))) return false;
    // Copied from c.users before c is moved from below. A config without users gives null, not an
    // empty table.
    auto users = c.users.empty() ? nullptr : std::make_shared<const Users>(c.users);
    config_ = std::move(c);
    // Context and users change under one lock. Connections and queued checks that hold the old
    // ones keep them alive through their shared pointers.
    std::lock_guard lock(mutex_);
    path_ = path;
    tls_ = std::move(ctx);
    users_ = std::move(users);
    with_tls_ = bool(tls_);
    loaded_ = true;
    return true;
}

bool WebSecurity::reload(std::string& error) { return load(path_, error); }

SslContext WebSecurity::tls() const {
    std::lock_guard lock(mutex_);
    return tls_;
}

std::shared_ptr<const Users> WebSecurity::users() const {
    std::lock_guard lock(mutex_);
    return users_;
}

// Takes "Basic", in any letter case, a space and base64 text: "Basic YTpi" decodes to "a:b", user
// "a" and password "b". user and password are written only on success.
bool basic_credentials(std::string_view authorization, std::string& user, std::string& password) {
    auto trim = [](std::string_view& v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    };
    std::string_view v = authorization;
    trim(v);
    // At least 6 characters, so that v[5] below exists; the upper bound also keeps the length well
    // within an int.
    if (v.size() < 6 || v.size() > 4096) return false;
    static constexpr std::string_view kScheme = "basic";
    for (size_t i = 0; i < kScheme.size(); i++)
        if (char(std::tolower((unsigned char)v[i])) != kScheme[i]) return false;
    if (v[5] != ' ') return false;
    v.remove_prefix(6);
    trim(v);
    if (v.empty() || v.size() % 4 != 0) return false;
    std::string decoded(v.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(v.data()), int(v.size()));
    if (n < 0) return false;
    size_t len = size_t(n);
    for (size_t i = v.size(); i > 0 && v[i - 1] == '='; i--) len--;
    decoded.resize(len);
    // The first colon divides the two, so "a:b:c" is user "a" with password "b:c". A zero byte is
    // refused because crypt_rn() would stop reading the password there, and remembered_key() uses
    // it as separator.
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos || decoded.find('\0') != std::string::npos) {
        OPENSSL_cleanse(decoded.data(), decoded.size());
        return false;
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return true;
}

PasswordChecker::~PasswordChecker() { stop(); }

// A second call does nothing while the threads run, and nor does a call after stop(), since
// stopping_ is never reset here. Until start() has run, check() turns away all well-formed
// credentials.
void PasswordChecker::start() {
    std::lock_guard lock(mutex_);
    if (!threads_.empty() || stopping_) return;
    for (unsigned i = 0; i < kCheckers; i++) threads_.emplace_back([this] { run(); });
}

void PasswordChecker::stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Taken out under the lock, so no checker can pick them up. Their done is not called.
        dropped.swap(waiting_);
    }
    ready_.notify_all();
    // Joined without the lock, which the checkers need in order to wake and see stopping_. A check
    // already under way is finished first.
    for (auto& t : threads_) t.join();
    threads_.clear();
    for (Job& j : dropped) OPENSSL_cleanse(j.password.data(), j.password.size());
}

// The caller holds mutex_. An entry past its time is erased when it is next asked for.
bool PasswordChecker::remembered(const std::string& key) {
    const auto it = remembered_.find(key);
    if (it == remembered_.end()) return false;
    if (Clock::now() < it->second) return true;
    remembered_.erase(it);
    return false;
}

void PasswordChecker::remember(const std::string& key) {
    const auto now = Clock::now();
    // When full, the expired entries go first; if that frees nothing, all go. The cost is one more
    // bcrypt check for each user who returns.
    if (remembered_.size() >= kRememberedMax) {
        for (auto it = remembered_.begin(); it != remembered_.end();)
            it = it->second <= now ? remembered_.erase(it) : std::next(it);
        if (remembered_.size() >= kRememberedMax) remembered_.clear();
    }
    remembered_[key] = now + kRemembered;
}

// Answers without bcrypt where it can: true with out set for malformed credentials or a remembered
// password. False leaves out untouched and means that the password still has to go through
// check().
bool PasswordChecker::quick(const Users& users, std::string_view authorization, Verdict& out) {
    std::string user, password;
    if (!basic_credentials(authorization, user, password)) {
        out = Verdict::Denied;
        return true;
    }
    const std::string* hash = users.hash(user);
    bool known = false;
    if (hash) {
        const std::string key = remembered_key(user, password, *hash);
        std::lock_guard lock(mutex_);
        known = remembered(key);
    }
    OPENSSL_cleanse(password.data(), password.size());
    if (!known) return false;
    out = Verdict::Ok;
    return true;
}

// Malformed credentials are answered at once, with done called on the caller's own thread.
// Otherwise done runs later on a checker thread. False means that the job was not taken and done
// will not be called.
bool PasswordChecker::check(std::shared_ptr<const Users> users, std::string_view authorization,
                            std::function<void(Verdict)> done) {
    Job job;
    if (!basic_credentials(authorization, job.user, job.password)) {
        done(Verdict::Denied);
        return true;
    }
    // The job shares ownership of the users, so a reload while it waits cannot free them.
    job.users = std::move(users);
    job.done = std::move(done);
    job.queued = Clock::now();
    std::lock_guard lock(mutex_);
    // stopping_ is tested first, as stop() clears threads_ without holding the lock.
    if (stopping_ || threads_.empty() || waiting_.size() >= kQueue) {
        OPENSSL_cleanse(job.password.data(), job.password.size());
        return false;
    }
    waiting_.push_back(std::move(job));
    ready_.notify_one();
    return true;
}

PasswordChecker::Verdict PasswordChecker::verify(const Users& users, const std::string& user,
                                                 const std::string& password) {
    // Runs on a checker thread without mutex_ held; the lock is taken only around the shared
    // members, so slow bcrypt work does not hold up other requests.
    const std::string* hash = users.hash(user);
    if (!hash) {
        // As long as a known user's check, so that the time does not tell
        // which names exist.
        std::string dummy;
        {
            std::lock_guard lock(mutex_);
            dummy = dummy_hash_;
        }
        // The first unknown name makes the dummy hash, which itself takes one bcrypt run at cost
        // 10; later ones are compared with it. Two threads may both make one, and the last stored
        // stays.
        if (dummy.empty()) {
            char setting[CRYPT_GENSALT_OUTPUT_SIZE];
            if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting)) {
                auto data = std::make_unique<crypt_data>();
                std::memset(data.get(), 0, sizeof *data);
                if (const char* h = crypt_rn("x", setting, data.get(), int(sizeof *data)))
                    dummy = h;
            }
            std::lock_guard lock(mutex_);
            dummy_hash_ = dummy;
        } else {
            (void)bcrypt_matches(password, dummy);
        }
        return Verdict::Denied;
    }
    const std::string key = remembered_key(user, password, *hash);
    {
        // Looked up again, as another job with the same credentials may have passed while this one
        // waited.
        std::lock_guard lock(mutex_);
        if (remembered(key)) return Verdict::Ok;
    }
    // A wrong password is not remembered, so each attempt costs a full bcrypt run.
    if (!bcrypt_matches(password, *hash)) return Verdict::Denied;
    std::lock_guard lock(mutex_);
    remember(key);
    return Verdict::Ok;
}

void PasswordChecker::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // A job that waited longer than kWait is answered Busy without spending a bcrypt run on
        // it.
        Verdict v = Verdict::Busy;
        if (Clock::now() - job.queued <= kWait) v = verify(*job.users, job.user, job.password);
        OPENSSL_cleanse(job.password.data(), job.password.size());
        // An exception that left the thread's function would end the whole process.
        try {
            job.done(v);
        } catch (const std::exception&) {}
    }
}

}  // namespace bp
