#pragma once
// A Dovecot IMAP server on 127.0.0.1 for tests, started and stopped by the test itself with a
// private configuration: its own base, state and mail folders under the test's folder, free
// ports (one plain, one TLS only, with a certificate from the test's CA), and one user whose
// password is the test's access token, so that AUTHENTICATE XOAUTH2 with that token signs in
// (Dovecot checks a bearer token against the passdb password). Logins and mail processes run
// as unprivileged users. Messages are loaded and flags read back through the plain port. It
// also listens on 127.0.0.2, an address its certificate does not name.

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accounts/imap.hpp"
#include "bounded_wait.hpp"
#include "loopback_provider.hpp"
#include "platform/tlsstream.hpp"
#include "temp_dir.hpp"

namespace tessivo::testing_support {

inline constexpr const char* kDovecotBinary = "/usr/sbin/dovecot";

inline bool dovecot_available() {
    return access(kDovecotBinary, X_OK) == 0;
}

// A port on 127.0.0.1 that was free a moment ago.
inline uint16_t free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

struct MessageFlags {
    uint64_t uid = 0;
    std::string flags;
};

class DovecotServer {
  public:
    DovecotServer(const TempDir& dir, const TestCertificates& certificates, std::string user,
                  std::string token)
        : folder_(dir.make_folder("dovecot")), user_(std::move(user)), token_(std::move(token)) {
        // Dovecot's unprivileged processes must reach their folders below the test's own.
        chmod(dir.path().c_str(), 0755);
        chmod(folder_.c_str(), 0755);
        const std::string mail = dir.make_folder("dovecot/mail");
        dir.make_folder("dovecot/run");
        dir.make_folder("dovecot/state");
        std::string login_user = "dovenull";
        std::string internal_user = "dovecot";
        uid_t mail_uid = 65534;
        gid_t mail_gid = 65534;
        if (geteuid() != 0) {
            // Without root everything runs as the current user.
            const passwd* me = getpwuid(geteuid());
            if (me == nullptr) throw std::runtime_error("no user name");
            login_user = internal_user = me->pw_name;
            mail_uid = geteuid();
            mail_gid = getegid();
        } else if (chown(mail.c_str(), mail_uid, mail_gid) != 0) {
            throw std::runtime_error("chown failed");
        }
        dir.write("dovecot/passwd", fmt::format("{}:{{PLAIN}}{}::::::\n", user_, token_));
        plain_port_ = free_loopback_port();
        tls_port_ = free_loopback_port();
        while (tls_port_ == plain_port_) tls_port_ = free_loopback_port();
        const std::string config = fmt::format(
            R"(protocols = imap
listen = 127.0.0.1, 127.0.0.2
base_dir = {0}/run
state_dir = {0}/state
log_path = {0}/dovecot.log
ssl = yes
ssl_cert = <{1}
ssl_key = <{2}
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = plain login xoauth2
auth_failure_delay = 0
mail_location = maildir:{0}/mail/%u
default_login_user = {3}
default_internal_user = {4}
first_valid_uid = 1
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {0}/passwd
}}
userdb {{
  driver = static
  args = uid={5} gid={6} home={0}/mail/%u
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    address = 127.0.0.1, 127.0.0.2
    port = {7}
  }}
  inet_listener imaps {{
    address = 127.0.0.1, 127.0.0.2
    port = {8}
    ssl = yes
  }}
}}
)",
            folder_, certificates.cert_file(), certificates.key_file(), login_user, internal_user,
            mail_uid, mail_gid, plain_port_, tls_port_);
        dir.write("dovecot/dovecot.conf", config);
        // Dovecot reads the key as root before it drops privileges; it stays private.
        start();
    }
    ~DovecotServer() { stop(); }
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    uint16_t plain_port() const { return plain_port_; }
    uint16_t tls_port() const { return tls_port_; }
    const std::string& user() const { return user_; }
    std::string log() const { return read_file(folder_ + "/dovecot.log"); }

    // Appends each message to the folder (made first when it is not INBOX), seen or not, in
    // order (so UIDs grow in that order).
    void append(const std::vector<std::pair<std::string, bool>>& messages,
                const std::string& folder = "INBOX") const {
        auto connection = signed_in();
        const std::string quoted = *accounts::imap_quote(folder);
        if (folder != "INBOX") check(connection.command("CREATE " + quoted), "CREATE");
        for (const auto& [bytes, seen] : messages) {
            check(connection.command(fmt::format("APPEND {} ({}) {{{}+}}\r\n{}", quoted,
                                                 seen ? "\\Seen" : "", bytes.size(), bytes)),
                  "APPEND");
        }
        (void)connection.command("LOGOUT");
    }
    // Appends each message to `folder` (made first), skipping those the server refuses; the
    // messages it took, in order.
    std::vector<std::string> append_accepted(const std::vector<std::string>& messages,
                                             const std::string& folder) const {
        auto connection = signed_in();
        const std::string quoted = *accounts::imap_quote(folder);
        check(connection.command("CREATE " + quoted), "CREATE");
        std::vector<std::string> taken;
        for (const std::string& bytes : messages) {
            auto reply = connection.command(
                fmt::format("APPEND {} () {{{}+}}\r\n{}", quoted, bytes.size(), bytes));
            if (!reply) throw std::runtime_error("APPEND failed");
            if (reply->status == "OK") taken.push_back(bytes);
        }
        (void)connection.command("LOGOUT");
        return taken;
    }
    // Each message's UID and its FLAGS list, in UID order.
    std::vector<MessageFlags> flags() const {
        auto connection = signed_in();
        check(connection.command("EXAMINE INBOX"), "EXAMINE");
        accounts::ImapReply reply = check(connection.command("UID FETCH 1:* (UID FLAGS)"), "FETCH");
        (void)connection.command("LOGOUT");
        std::vector<MessageFlags> all;
        for (const std::string& record : reply.records) {
            const auto uid_at = record.find("UID ");
            const auto flags_at = record.find("FLAGS (");
            if (uid_at == std::string::npos || flags_at == std::string::npos) continue;
            const auto end = record.find(')', flags_at);
            all.push_back({std::stoull(record.substr(uid_at + 4)),
                           record.substr(flags_at + 7, end - flags_at - 7)});
        }
        return all;
    }
    // The UIDVALIDITY Dovecot gave INBOX.
    std::string uidvalidity() const {
        auto connection = signed_in();
        accounts::ImapReply reply = check(connection.command("EXAMINE INBOX"), "EXAMINE");
        (void)connection.command("LOGOUT");
        auto found = accounts::find_uidvalidity(reply);
        if (!found) throw std::runtime_error("no UIDVALIDITY");
        return *found;
    }

  private:
    static accounts::ImapReply check(accounts::ImapResult<accounts::ImapReply> reply,
                                     const char* what) {
        if (!reply || reply->status != "OK")
            throw std::runtime_error(std::string(what) + " failed");
        return std::move(*reply);
    }

    accounts::ImapConnection signed_in() const {
        platform::StreamSettings settings;
        settings.use_tls = false;
        settings.io_limit = std::chrono::seconds(10);
        auto stream = platform::connect_stream("127.0.0.1", plain_port_, settings);
        if (!stream) throw std::runtime_error("cannot reach dovecot");
        accounts::ImapConnection connection(std::move(*stream));
        if (!connection.read_raw_line()) throw std::runtime_error("no greeting");
        check(connection.command(fmt::format("LOGIN {} {}", *accounts::imap_quote(user_),
                                             *accounts::imap_quote(token_))),
              "LOGIN");
        return connection;
    }

    void start() {
        const std::string config = folder_ + "/dovecot.conf";
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            execl(kDovecotBinary, "dovecot", "-F", "-c", config.c_str(), nullptr);
            _exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("fork failed");
        // Ready once both ports take connections.
        const auto deadline = WaitClock::now() + kServerStartLimit;
        for (uint16_t port : {plain_port_, tls_port_}) {
            while (!accepts(port)) {
                if (WaitClock::now() > deadline || exited()) {
                    stop();
                    throw std::runtime_error("dovecot did not start: " + log());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }

    static bool accepts(uint16_t port) {
        platform::StreamSettings settings;
        settings.use_tls = false;
        settings.connect_limit = std::chrono::milliseconds(500);
        return platform::connect_stream("127.0.0.1", port, settings).has_value();
    }

    bool exited() {
        if (pid_ <= 0) return true;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        if (auto stopped = stop_child(pid_, "dovecot"); !stopped) ADD_FAILURE() << stopped.error();
        pid_ = -1;
    }

    std::string folder_;
    std::string user_;
    std::string token_;
    uint16_t plain_port_ = 0;
    uint16_t tls_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace tessivo::testing_support
