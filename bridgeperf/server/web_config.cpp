// The web configuration file read with yaml-cpp: every key known by name,
// any other refused, each value checked for its type and range.
#include "bridgeperf/server/web_config.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <filesystem>
#include <set>

namespace bp {
namespace {

// Turns a YAML file into a WebConfig and decides whether a loaded config is enough for an address
// beyond loopback. load_web_config parses the file into a node tree, then a Reader walks it
// section by section, checking each value and filling the result. The first problem ends the load:
// the step that finds it writes the shared error string and returns false, and its callers pass
// that false up. beyond_loopback_refusal works later on the finished config and reads no file.
struct Named {
    const char* name;
    ClientAuth value;
};
// Used both ways: to parse client_auth_type and to print a value in messages. A new ClientAuth
// value needs a row here, or no file can choose it and client_auth_name gives "?".
constexpr Named kClientAuths[] = {
    {"NoClientCert", ClientAuth::NoClientCert},
    {"RequestClientCert", ClientAuth::RequestClientCert},
    {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert},
};

// bcrypt's costs beyond this take seconds a check: a hash with a higher one
// would let each request hold a checker that long.
constexpr int kMaxBcryptCost = 14;

// Holds references to the caller's path and error string, so it must not outlive either.
class Reader {
public:
    Reader(const std::string& path, std::string& error) : path_(path), error_(error) {}

    // Returns false so that a check can end with "return fail(...)". An empty where stands for the
    // top level of the file. With where "tls_server_config" the text reads: web config "web.yml":
    // tls_server_config: cert_file is missing.
    bool fail(const std::string& where, const std::string& what) {
        error_ = "web config \"" + path_ + "\": " + (where.empty() ? "" : where + ": ") + what;
        return false;
    }

    // The keys of a map, each once and each among the known ones.
    bool keys(const YAML::Node& map, const std::string& where,
              std::initializer_list<const char*> known) {
        if (!map.IsMap()) return fail(where, "must be a mapping of keys to values");
        std::set<std::string> seen;
        for (const auto& kv : map) {
            if (!kv.first.IsScalar()) return fail(where, "a key that is not a plain name");
            const std::string key = kv.first.Scalar();
            bool found = false;
            for (const char* k : known) found |= key == k;
            if (!found) {
                std::string list;
                for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
                return fail(where, "unknown key \"" + key + "\" (known: " + list + ")");
            }
            // yaml-cpp keeps both entries of a repeated key, and a lookup by name gives just one;
            // without this test the other would be ignored silently.
            if (!seen.insert(key).second) return fail(where, "key \"" + key + "\" given twice");
        }
        return true;
    }

    // An absent key leaves out untouched and still succeeds, which is how the defaults of
    // TlsSettings survive. A key with no value is a null node, not a scalar, and is refused.
    bool text(const YAML::Node& map, const char* key, const std::string& where, std::string& out) {
        const YAML::Node v = map[key];
        if (!v) return true;
        if (!v.IsScalar()) return fail(where, std::string(key) + ": must be a text");
        out = v.Scalar();
        return true;
    }

    // A file named in the config: relative to the config's folder.
    std::string file(const std::string& name) const {
        if (name.empty()) return name;
        const std::filesystem::path p(name);
        if (p.is_absolute()) return name;
        // Only the text of the path is worked on, the disk is not consulted: "../certs/a.pem"
        // named in /etc/bp/web.yml becomes /etc/certs/a.pem.
        return (std::filesystem::path(path_).parent_path() / p).lexically_normal().string();
    }

    bool version(const YAML::Node& map, const char* key, const std::string& where, int& out) {
        std::string v;
        if (!text(map, key, where, v)) return false;
        // v is empty both for an absent key and for an empty text. This second lookup tells them
        // apart: the first keeps the default, the second goes on to be refused.
        if (!map[key]) return true;
        static const char* const names[] = {"TLS10", "TLS11", "TLS12", "TLS13"};
        for (int i = 0; i < 4; i++)
            if (v == names[i]) {
                // The index gives the number: TLS12 is at i = 2, so 12.
                out = 10 + i;
                return true;
            }
        return fail(where, std::string(key) + ": \"" + v +
                               "\" is not a TLS version (TLS10, TLS11, TLS12, TLS13)");
    }

    bool tls(const YAML::Node& node, TlsSettings& t) {
        const std::string where = "tls_server_config";
        if (!keys(node, where,
                  {"cert_file", "key_file", "client_ca_file", "client_auth_type", "min_version",
                   "max_version"}))
            return false;
        std::string auth;
        if (!text(node, "cert_file", where, t.cert_file) ||
            !text(node, "key_file", where, t.key_file) ||
            !text(node, "client_ca_file", where, t.client_ca_file) ||
            !text(node, "client_auth_type", where, auth) ||
            !version(node, "min_version", where, t.min_version) ||
            !version(node, "max_version", where, t.max_version))
            return false;
        // Once the section is there, even as an empty mapping, both files are required; an empty
        // text counts as missing. This comes before file() so that only real names are resolved.
        if (t.cert_file.empty()) return fail(where, "cert_file is missing");
        if (t.key_file.empty()) return fail(where, "key_file is missing");
        t.cert_file = file(t.cert_file);
        t.key_file = file(t.key_file);
        t.client_ca_file = file(t.client_ca_file);
        if (!auth.empty()) {
            bool found = false;
            for (const Named& n : kClientAuths)
                if (auth == n.name) {
                    t.client_auth = n.value;
                    found = true;
                }
            if (!found) {
                std::string list;
                for (const Named& n : kClientAuths)
                    list += (list.empty() ? "" : ", ") + std::string(n.name);
                return fail(where, "client_auth_type: \"" + auth + "\" is not one of " + list);
            }
        }
        const bool verifies = t.client_auth == ClientAuth::VerifyClientCertIfGiven ||
                              t.client_auth == ClientAuth::RequireAndVerifyClientCert;
        // The CA file and the verifying modes must come together. A CA beside
        // RequireAnyClientCert, say, is refused rather than left without effect.
        if (verifies && t.client_ca_file.empty())
            return fail(where, std::string("client_auth_type ") + client_auth_name(t.client_auth) +
                                   " needs client_ca_file");
        if (!verifies && !t.client_ca_file.empty())
            return fail(where, std::string("client_ca_file is given but client_auth_type ") +
                                   client_auth_name(t.client_auth) +
                                   " verifies no client certificate (VerifyClientCertIfGiven or "
                                   "RequireAndVerifyClientCert would)");
        // Defaults take part too: max_version TLS11 alone fails, as min_version is still 12.
        if (t.min_version > t.max_version) return fail(where, "min_version is above max_version");
        return true;
    }

    // Checks the form only and sets cost only on success: "$2b$10$" and 53 more characters give
    // 10. The size test comes first, so the fixed indexes after it are within the string.
    static bool bcrypt_hash(const std::string& h, int& cost) {
        // $2a$, $2b$ or $2y$, two digits of cost, 22 characters of salt and
        // 31 of hash in bcrypt's own base 64.
        if (h.size() != 60 || h[0] != '$' || h[1] != '2' ||
            (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') || h[3] != '$' ||
            !std::isdigit((unsigned char)h[4]) || !std::isdigit((unsigned char)h[5]) || h[6] != '$')
            return false;
        for (size_t i = 7; i < h.size(); i++) {
            const char c = h[i];
            if (!(std::isalnum((unsigned char)c) || c == '.' || c == '/')) return false;
        }
        cost = (h[4] - '0') * 10 + (h[5] - '0');
        return true;
    }

    bool users(const YAML::Node& node, WebConfig& out) {
        const std::string where = "basic_auth_users";
        // The key with nothing under it means no users, not an error.
        if (node.IsNull()) return true;
        if (!node.IsMap()) return fail(where, "must be a mapping of user names to bcrypt hashes");
        std::set<std::string> seen;
        for (const auto& kv : node) {
            if (!kv.first.IsScalar() || !kv.second.IsScalar())
                return fail(where, "each entry must be a user name and its bcrypt hash");
            const std::string user = kv.first.Scalar(), hash = kv.second.Scalar();
            if (user.empty()) return fail(where, "a user name is empty");
            // Basic credentials are sent as name:password and split at the first colon, so such a
            // name could never match.
            if (user.find(':') != std::string::npos)
                return fail(where, "user \"" + user + "\": a name cannot hold ':'");
            // Unsigned, so that UTF-8 bytes such as 0xC3 are not taken for negative values below
            // 0x20.
            for (unsigned char c : user)
                if (c < 0x20 || c == 0x7f)
                    return fail(where, "a user name holds a control character");
            if (!seen.insert(user).second) return fail(where, "user \"" + user + "\" given twice");
            int cost = 0;
            // The messages name the user and never print the hash; keep it so, since they may end
            // up in logs.
            if (!bcrypt_hash(hash, cost))
                return fail(where, "user \"" + user +
                                       "\": not a bcrypt hash ($2a$, $2b$ or $2y$ and 56 more "
                                       "characters, as htpasswd -B makes)");
            if (cost < 4 || cost > kMaxBcryptCost)
                return fail(where, "user \"" + user + "\": bcrypt cost " + std::to_string(cost) +
                                       " is outside 4 to " + std::to_string(kMaxBcryptCost));
            out.users.emplace_back(user, hash);
        }
        return true;
    }

private:
    const std::string& path_;
    std::string& error_;
};

}  // namespace

const char* client_auth_name(ClientAuth a) {
    for (const Named& n : kClientAuths)
        if (n.value == a) return n.name;
    return "?";
}

bool load_web_config(const std::string& path, WebConfig& out, std::string& error) {
    // Clears what an earlier load left. After a failure out may be partly filled, so use it only
    // when true is returned. path must not be out's own path string, which this would empty.
    out = WebConfig{};
    out.path = path;
    Reader r(path, error);
    YAML::Node doc;
    {
        std::error_code ec;
        // Opening a folder can succeed on some systems and read as empty, which would pass below
        // as an empty file. With ec nothing is thrown: a path that does not exist gives false and
        // is reported by LoadFile.
        if (std::filesystem::is_directory(path, ec)) return r.fail("", "is a folder");
    }
    try {
        doc = YAML::LoadFile(path);
    } catch (const YAML::BadFile&) {
        return r.fail("", "cannot be read");
    } catch (const YAML::Exception& e) {
        return r.fail("", "not YAML: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    try {
        if (doc.IsNull()) return true;  // an empty file: nothing asked for
        if (!r.keys(doc, "", {"tls_server_config", "basic_auth_users"})) return false;
        // A section with no value counts as absent: tls stays unset, which means plain TCP.
        if (const YAML::Node t = doc["tls_server_config"]; t && !t.IsNull()) {
            out.tls.emplace();
            if (!r.tls(t, *out.tls)) return false;
        }
        if (const YAML::Node u = doc["basic_auth_users"]; u && !r.users(u, out)) return false;
    } catch (const YAML::Exception& e) {
        return r.fail("", e.msg);
    }
    return true;
}

// The caller decides that the address is beyond loopback; here it only goes into the message. An
// option other than "--http" gets the ingest rule. Only the first thing missing is named.
std::string beyond_loopback_refusal(const WebConfig* config, const char* option,
                                    const std::string& address) {
    const bool http = std::string(option) == "--http";
    std::string missing;
    if (!config) {
        missing = "without --web-config";
    } else {
        const std::string file = "the web config \"" + config->path + "\"";
        const bool verified =
            config->tls && config->tls->client_auth == ClientAuth::RequireAndVerifyClientCert;
        // Tested first because the ingest branch reads config->tls. With TLS,
        // RequireAndVerifyClientCert satisfies either socket; users alone satisfy only the HTTP
        // one, so --ingest with users and NoClientCert is still refused.
        if (!config->tls)
            missing = file + " has no tls_server_config";
        else if (http && config->users.empty() && !verified)
            missing = file +
                      " has no basic_auth_users (nor client_auth_type "
                      "RequireAndVerifyClientCert)";
        else if (!http && !verified)
            missing = file + " has client_auth_type " + client_auth_name(config->tls->client_auth) +
                      ", not RequireAndVerifyClientCert";
    }
    if (missing.empty()) return "";
    return std::string(option) + " " + address + " is not a loopback address, and " + missing +
           ": anyone who can reach it could " + (http ? "read the pages" : "send reports") +
           "; give --web-config with TLS and " +
           (http ? "basic_auth_users" : "client_auth_type RequireAndVerifyClientCert") +
           ", or --insecure-listen to take that risk";
}

}  // namespace bp
