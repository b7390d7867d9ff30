#pragma once
// A Dovecot IMAP server on 127.0.0.1 for tests, over TLS with a certificate of the test's own
// CA. It signs any address in with AUTHENTICATE XOAUTH2 when the bearer token is the one given,
// and keeps its mail in Maildir folders under the test's folder. The server is a child of the
// test process in the foreground, stopped when the fixture is dropped (and by the kernel if the
// test process dies first). Dovecot's login processes run as its own system users, so the
// fixture needs root and the Debian package's dovenull and dovecot users; `available()` says
// whether they are there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "loopback_provider.hpp"
#include "temp_dir.hpp"

namespace tessivo::testing_support {

class DovecotServer {
  public:
    static constexpr const char* kProgram = "/usr/sbin/dovecot";

    static bool available() {
        return ::geteuid() == 0 && ::access(kProgram, X_OK) == 0 &&
               std::system("id dovenull >/dev/null 2>&1 && id dovecot >/dev/null 2>&1") == 0;
    }

    DovecotServer(const testing_support::TempDir& dir, const TestCertificates& certificates,
                  const std::string& access_token)
        : folder_(dir.make_folder("dovecot")) {
        // The login processes run as dovenull and must reach their sockets in here.
        ::chmod(dir.path().c_str(), 0711);
        ::chmod(folder_.c_str(), 0711);
        mail_ = dir.make_folder("dovecot/mail");
        ::chmod(mail_.c_str(), 0777);
        port_ = free_port();
        const std::string config =
            dir.write("dovecot/dovecot.conf", configuration(certificates, access_token));
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::execl(kProgram, "dovecot", "-F", "-c", config.c_str(), nullptr);
            ::_exit(127);
        }
        if (!wait_until_listening()) {
            stop();
            throw std::runtime_error("the test IMAP server did not start");
        }
    }
    ~DovecotServer() { stop(); }
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    int port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    // Makes an empty Maildir folder for `user` (its INBOX is always there).
    void add_folder(const std::string& user, const std::string& folder) const {
        const std::string path = mail_ + "/" + user + "/." + folder;
        for (const char* sub : {"cur", "new", "tmp"}) {
            std::filesystem::create_directories(path + "/" + sub);
        }
        std::filesystem::permissions(mail_ + "/" + user, std::filesystem::perms::all);
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(mail_ + "/" + user)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
        }
    }

  private:
    std::string configuration(const TestCertificates& certificates,
                              const std::string& access_token) const {
        return "base_dir = " + folder_ + "/run\n" + "state_dir = " + folder_ + "/state\n" +
               "log_path = " + folder_ + "/log\n" + "info_log_path = " + folder_ + "/log\n" +
               "listen = 127.0.0.1\n"
               "protocols = imap\n"
               "ssl = required\n"
               "ssl_cert = <" +
               certificates.cert_file() + "\n" + "ssl_key = <" + certificates.key_file() + "\n" +
               "auth_mechanisms = xoauth2\n"
               "default_login_user = dovenull\n"
               "default_internal_user = dovecot\n"
               "default_internal_group = dovecot\n"
               "first_valid_uid = 0\n"
               // XOAUTH2 hands the bearer token to the password database as the password.
               "passdb {\n  driver = static\n  args = password=" +
               access_token +
               "\n}\n"
               "userdb {\n  driver = static\n  args = uid=dovecot gid=dovecot home=" +
               mail_ + "/%u mail=maildir:" + mail_ +
               "/%u\n}\n"
               "service imap-login {\n  chroot =\n"
               "  inet_listener imap {\n    port = 0\n  }\n"
               "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " +
               std::to_string(port_) +
               "\n    ssl = yes\n  }\n}\n"
               "service anvil {\n  chroot =\n}\n";
    }

    // A port the system has just handed out and taken back.
    static int free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("no free port");
        }
        ::close(fd);
        return ntohs(address.sin_port);
    }

    bool wait_until_listening() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port_));
            const bool up =
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (up) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string folder_;
    std::string mail_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tessivo::testing_support
