#pragma once
// A private PulseAudio server with a null sink, for tests that play real sound.
//
// The fixture points this process at a fresh temporary directory (HOME,
// XDG_RUNTIME_DIR, PULSE_SERVER) holding an ~/.asoundrc that routes ALSA's
// "default" to the pulse plugin, so nothing of the machine's own sound set-up is
// touched or used. Create it before the first ALSA call of a test (ALSA's cached
// configuration is dropped here, so it must not be held open by anyone).
// Children started by the fixture die with the test process; the environment
// is restored when the fixture goes.

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace tidelark::testing {

class PulseServer {
public:
    PulseServer() {
        char pattern[] = "/tmp/tidelark_pulse_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/.config/pulse");
        std::ofstream(dir_ + "/.asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
        std::ofstream(dir_ + "/.config/pulse/client.conf") << "autospawn = no\n";
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER"}) {
            const char* value = std::getenv(name);
            saved_env_.push_back({name, value != nullptr, value != nullptr ? value : ""});
        }
        ::setenv("HOME", dir_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + socket()).c_str(), 1);
        snd_config_update_free_global();
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    ~PulseServer() {
        stop();
        snd_config_update_free_global();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        for (const SavedVariable& v : saved_env_) {
            if (v.was_set)
                ::setenv(v.name.c_str(), v.value.c_str(), 1);
            else
                ::unsetenv(v.name.c_str());
        }
    }

    const std::string& dir() const { return dir_; }
    std::string socket() const { return dir_ + "/native"; }

    // Starts the server and waits (at most 15 s) for its socket. False, with
    // the reason in `why`, when it does not come up.
    bool start(std::string& why) {
        if (dir_.empty()) {
            why = "no temporary directory";
            return false;
        }
        std::string protocol = "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket();
        pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
                      "--log-target=stderr", protocol, "--load=module-null-sink sink_name=nullsink",
                      "--load=module-always-sink"},
                     dir_ + "/server.log");
        if (pid_ <= 0) {
            why = "cannot start pulseaudio";
            return false;
        }
        for (int i = 0; i < 150; ++i) {
            struct stat info {};
            if (::stat(socket().c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                why = "pulseaudio exited: " + read(dir_ + "/server.log");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        why = "pulseaudio socket did not appear: " + read(dir_ + "/server.log");
        stop();
        return false;
    }

    // Ends the server at once, as a crash or an unplugged device would.
    void kill() { end(SIGKILL); }

    // Ends the server politely, falling back to SIGKILL after 5 s.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        end(SIGKILL);
    }

    // Records what the null sink plays for about `seconds`, as interleaved floats.
    std::vector<float> record(double seconds, unsigned rate, unsigned channels) const {
        std::string out = dir_ + "/capture.raw";
        pid_t pid = spawn({"parec", "-d", "nullsink.monitor", "--format=float32le", "--rate=" + std::to_string(rate),
                           "--channels=" + std::to_string(channels), "--raw", "--latency-msec=20"},
                          dir_ + "/parec.log", out);
        if (pid <= 0) return {};
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        ::kill(pid, SIGINT);
        ::waitpid(pid, nullptr, 0);
        std::string bytes = read(out);
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
        return samples;
    }

private:
    // Runs `args` with stderr into `log` (and stdout into `output` when given);
    // the child is killed when this process ends. Everything is prepared before
    // fork, so the child of this threaded process only calls exec-safe functions.
    static pid_t spawn(const std::vector<std::string>& args, const std::string& log,
                       const std::string& output = "") {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int out_fd = output.empty() ? -1 : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (log_fd >= 0) ::dup2(log_fd, 2);
            if (out_fd >= 0) ::dup2(out_fd, 1);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (log_fd >= 0) ::close(log_fd);
        if (out_fd >= 0) ::close(out_fd);
        return pid;
    }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void end(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    struct SavedVariable {
        std::string name;
        bool was_set;
        std::string value;
    };
    std::vector<SavedVariable> saved_env_;
    std::string dir_;
    pid_t pid_ = 0;
};

}  // namespace tidelark::testing
