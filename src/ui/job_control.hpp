#pragma once
// Suspending from the keyboard or by signal: SIGTSTP (and Ctrl+Z, which raw
// mode delivers as a key) and SIGCONT reach the UI loop, which owns the
// terminal, through one shared cell; the loop gives the terminal back before
// the process stops and takes it again when it continues.

#include <atomic>
#include <cstdint>
#include <memory>

namespace tidelark {

// Counts of suspend requests and continues, written by the signal thread and
// read by the UI loop with relaxed atomics; the loop compares them with the
// counts it has acted on, so no request is lost between two of its passes.
class JobControlCell {
public:
    void count_suspend_request() { suspends_.fetch_add(1, std::memory_order_relaxed); }
    void count_continue() { continues_.fetch_add(1, std::memory_order_relaxed); }
    std::uint32_t suspend_requests() const { return suspends_.load(std::memory_order_relaxed); }
    std::uint32_t continues() const { return continues_.load(std::memory_order_relaxed); }
    // Window-size changes (SIGWINCH) come through the same signal thread.
    void count_window_change() { window_changes_.fetch_add(1, std::memory_order_relaxed); }
    std::uint32_t window_changes() const { return window_changes_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> suspends_{0};
    std::atomic<std::uint32_t> continues_{0};
    std::atomic<std::uint32_t> window_changes_{0};
};
using SharedJobControl = std::shared_ptr<JobControlCell>;

// Asks for a suspend as the terminal would in cooked mode: SIGTSTP to this
// process, taken by whichever thread waits for it.
void request_suspend();

// Stops the whole process as SIGTSTP's default action does, from the calling
// thread (which otherwise keeps SIGTSTP blocked), and returns once the process
// is continued. Returns at once in an orphaned process group, where the kernel
// discards the stop because no shell could continue the program.
void stop_process();

}  // namespace tidelark
