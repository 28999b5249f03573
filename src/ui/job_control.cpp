#include "ui/job_control.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

namespace tidelark {

void request_suspend() { ::kill(::getpid(), SIGTSTP); }

void stop_process() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigset_t before;
    pthread_sigmask(SIG_UNBLOCK, &stop, &before);
    // Directed at this thread, so no other thread can take it; with the
    // default action it stops every thread until SIGCONT.
    pthread_kill(pthread_self(), SIGTSTP);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace tidelark
