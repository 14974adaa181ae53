// CondVar: a POSIX condition variable with the mutex that its users lock themselves.
#include <cerrno>
#include <ctime>

#include "tarnix/platform.h"

CondVar::CondVar() : waiters_(0) {
  pthread_mutex_init(&mutex, nullptr);
  // Timed waits count on the monotonic clock, like timeget(), so clock steps do not move them.
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&cond_, &attributes);
  pthread_condattr_destroy(&attributes);
}

CondVar::~CondVar() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex);
}

void CondVar::Wait() {
  // The count covers the whole wait, up to reacquiring the mutex, so a Signal that finds it
  // at zero knows that no thread is blocked.
  ++waiters_;
  pthread_cond_wait(&cond_, &mutex);
  --waiters_;
}

bool CondVar::WaitUntil(const TimeValue& deadline) {
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(deadline.sec);
  limit.tv_nsec = static_cast<long>(deadline.nsec);
  ++waiters_;
  const int result = pthread_cond_timedwait(&cond_, &mutex, &limit);
  --waiters_;
  return result != ETIMEDOUT;
}

void CondVar::Signal() {
  if (waiters_ > 0) pthread_cond_signal(&cond_);
}

void CondVar::SignalAll() {
  if (waiters_ > 0) pthread_cond_broadcast(&cond_);
}
