// The server's web configuration file (--web-config), in the form that
// Prometheus exporters take: TLS for both sockets (the server's certificate,
// the client CA and how client certificates are asked for, the TLS versions)
// and the users of the HTTP side with their bcrypt hashes.
#ifndef PNPFN_BRIDGEPERF_SERVER_WEB_CONFIG_H
#define PNPFN_BRIDGEPERF_SERVER_WEB_CONFIG_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bp {

// How client certificates are asked for, in the exporters' words.
enum class ClientAuth {
    NoClientCert,
    RequestClientCert,           // asked for, not required, not verified
    RequireAnyClientCert,        // required, not verified
    VerifyClientCertIfGiven,     // not required, verified against the client CA when given
    RequireAndVerifyClientCert,  // required and verified against the client CA
};
const char* client_auth_name(ClientAuth a);

// TLS versions as numbers: 10 for TLS10 (1.0) up to 13 for TLS13.
struct TlsSettings {
    std::string cert_file, key_file, client_ca_file;  // absolute, or from the file's folder
    ClientAuth client_auth = ClientAuth::NoClientCert;
    int min_version = 12, max_version = 13;
};

struct WebConfig {
    std::string path;                                        // the file, as given
    std::optional<TlsSettings> tls;                          // none: plain TCP and HTTP
    std::vector<std::pair<std::string, std::string>> users;  // name, bcrypt hash; in file order
};

// Reads and checks the file (not the certificates it names: tls.h loads
// them).  False with error naming the file and the key at fault.
bool load_web_config(const std::string& path, WebConfig& out, std::string& error);

// The rule for listening beyond loopback: an HTTP address that is not
// loopback needs TLS and users (or verified client certificates); an ingest
// address needs TLS and verified client certificates.  config: null without
// --web-config; option: "--http" or "--ingest"; address: as given.  Empty
// when allowed, else the refusal, naming the option and what is missing.
std::string beyond_loopback_refusal(const WebConfig* config, const char* option,
                                    const std::string& address);

}  // namespace bp

#endif
