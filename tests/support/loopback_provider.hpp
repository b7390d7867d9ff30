#pragma once
// A sign-in provider on 127.0.0.1 for tests: a certificate authority made for the test with the
// openssl tool, and oauth_provider.py serving TLS with a server certificate that it signed.
// The server is a child of the test process, stopped when the fixture is dropped (and by the
// kernel if the test process dies first).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bounded_wait.hpp"
#include "temp_dir.hpp"

namespace tessivo::testing_support {

// Runs a shell command line built by the test from its own paths; throws on failure.
inline void run_checked(const std::string& command) {
    const auto ran = run_shell(command + " >/dev/null 2>&1");
    if (!ran) throw std::runtime_error(ran.error());
    if (*ran != 0) throw std::runtime_error("command failed: " + command);
}

// A CA certificate and a server certificate for 127.0.0.1 and localhost, signed by it.
class TestCertificates {
  public:
    explicit TestCertificates(const testing_support::TempDir& dir)
        : ca_(dir / "ca.pem"), cert_(dir / "server.pem"), key_(dir / "server.key") {
        const std::string ca_key = dir / "ca.key";
        const std::string csr = dir / "server.csr";
        const std::string extensions =
            dir.write("server.ext",
                      "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                      "extendedKeyUsage=serverAuth\n");
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run_checked("openssl req -x509 " + ec + " -keyout '" + ca_key + "' -out '" + ca_ +
                    "' -days 2 -subj /CN=Tessivo-Test-CA"
                    " -addext basicConstraints=critical,CA:TRUE"
                    " -addext keyUsage=critical,keyCertSign,cRLSign");
        run_checked("openssl req " + ec + " -keyout '" + key_ + "' -out '" + csr +
                    "' -subj /CN=127.0.0.1");
        run_checked("openssl x509 -req -in '" + csr + "' -CA '" + ca_ + "' -CAkey '" + ca_key +
                    "' -CAcreateserial -days 2 -out '" + cert_ + "' -extfile '" + extensions + "'");
    }
    const std::string& ca_file() const { return ca_; }
    const std::string& cert_file() const { return cert_; }
    const std::string& key_file() const { return key_; }

  private:
    std::string ca_, cert_, key_;
};

// A folder holding a stand-in for xdg-open, to be put first on the program's PATH: it notes
// its pid in "xdg-open.log" beside itself, then opens the address with curl (trusting the
// test's CA) and follows the provider's redirect back to the program's listener.
inline std::string make_fake_browser(const testing_support::TempDir& dir,
                                     const TestCertificates& certificates) {
    const std::string bin = dir.make_folder("bin");
    const std::string script =
        dir.write("bin/xdg-open",
                  "#!/bin/sh\necho $$ >> \"$0.log\"\nexec curl -sS --max-time 20 -L --cacert '" +
                      certificates.ca_file() + "' -o /dev/null \"$1\"\n");
    ::chmod(script.c_str(), 0700);
    return bin;
}

// The pids the stand-in browsers of `bin` (make_fake_browser) noted, in the order they started.
inline std::vector<std::string> fake_browser_pids(const std::string& bin) {
    std::vector<std::string> pids;
    std::ifstream in(bin + "/xdg-open.log");
    for (std::string line; std::getline(in, line);) pids.push_back(line);
    return pids;
}

// Whether the stand-in browser noted as `pid` in `bin` still runs: the script itself, or the
// curl it became. The program started it, so it is no child of the test; a process under that
// pid that is neither (the pid taken again) does not count.
inline bool fake_browser_running(const std::string& bin, pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string state;
    std::ifstream(proc + "/stat").ignore(std::numeric_limits<std::streamsize>::max(), ')') >> state;
    if (state.empty() || state == "Z") return false;  // gone, or ended and not yet collected
    const std::string command_line = read_file(proc + "/cmdline");
    return command_line.find(bin) != std::string::npos ||
           command_line.starts_with(std::string_view("curl\0", 5));
}

// Each stand-in browser ends with its curl: a test waits for them rather than leave them
// behind. One still running at the deadline is killed, and the test fails.
inline void wait_for_fake_browsers(const std::string& bin) {
    const WaitClock::time_point deadline = WaitClock::now() + kWaitLimit;
    for (const std::string& noted : fake_browser_pids(bin)) {
        const pid_t pid = std::stoi(noted);
        while (fake_browser_running(bin, pid) && WaitClock::now() < deadline) ::usleep(50'000);
        if (fake_browser_running(bin, pid)) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "the stand-in browser " << pid << " did not end within "
                          << whole_seconds(kWaitLimit) << " s and was killed";
        }
    }
}

// A TLS test server written in Python (tests/support/<script>), a child of the test process:
// started with its folder and the test's certificate, it prints the port it listens on. Stopped
// when this is dropped, and by the kernel if the test process dies first.
class ScriptServer {
  public:
    ScriptServer(const std::string& script, const std::string& folder,
                 const TestCertificates& certificates, bool quiet)
        : script_(script) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string path = std::string(TESSIVO_SOURCE_DIR) + "/tests/support/" + script;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            dup2(out[1], 1);
            if (quiet) {
                const int null = open("/dev/null", O_WRONLY);
                if (null >= 0) dup2(null, 2);
            }
            // The system's interpreter first: a version manager's shim on PATH can take longer
            // to start than the whole test.
            const char* python =
                access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
            execlp(python, "python3", path.c_str(), folder.c_str(),
                   certificates.cert_file().c_str(), certificates.key_file().c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string line;
        pollfd wait{out[0], POLLIN, 0};
        const WaitClock::time_point deadline = WaitClock::now() + kServerStartLimit;
        while (line.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now());
            if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[64];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) {
            stop();
            throw std::runtime_error(fmt::format("{} did not print its port within {} s", script,
                                                 whole_seconds(kServerStartLimit)));
        }
    }
    ~ScriptServer() { stop(); }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    int port() const { return port_; }

  private:
    void stop() {
        if (pid_ <= 0) return;
        if (auto stopped = stop_child(pid_, script_); !stopped) ADD_FAILURE() << stopped.error();
        pid_ = -1;
    }
    std::string script_;
    pid_t pid_ = -1;
    int port_ = 0;
};

class LoopbackProvider {
  public:
    LoopbackProvider(const testing_support::TempDir& dir, const TestCertificates& certificates)
        : folder_(dir.make_folder("provider")),
          server_("oauth_provider.py", folder_, certificates, true) {}

    int port() const { return server_.port(); }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port()); }

    // Replaces the answers, keyed by path.
    void script(const nlohmann::json& answers) const {
        std::ofstream(folder_ + "/script.json.new") << answers.dump();
        std::rename((folder_ + "/script.json.new").c_str(), (folder_ + "/script.json").c_str());
    }
    // Every request received so far, in order.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> all;
        std::ifstream in(folder_ + "/requests.jsonl");
        for (std::string line; std::getline(in, line);) all.push_back(nlohmann::json::parse(line));
        return all;
    }
    void forget_requests() const { std::remove((folder_ + "/requests.jsonl").c_str()); }

  private:
    std::string folder_;
    ScriptServer server_;
};

}  // namespace tessivo::testing_support
