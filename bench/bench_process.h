// Peer programs the benchmarks start and measure (servers and players run under `timeout`).
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// Runs `cmd` through the shell under a 120 s `timeout`, its output into `log`.
inline pid_t spawn(const std::string &cmd, const std::string &log) {
    pid_t pid = fork();
    if (pid == 0) {
        const std::string line = "exec timeout -s KILL 120 " + cmd + " >" + log + " 2>&1";
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// SIGTERM, then SIGKILL after 5 s.
inline void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The exit status, or -1 for a process that did not exit by itself.
inline int wait_exit(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The process under `timeout`: its only child is the program itself.
inline pid_t child_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t c = 0;
    f >> c;
    return c;
}

// User + system CPU time of a process in microseconds.
inline double cpu_us(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream is(line.substr(close_paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && is >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}
