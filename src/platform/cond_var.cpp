// CondVar: a POSIX condition variable with the mutex that its users lock themselves.
#include "tarnix/platform.h"

CondVar::CondVar() : waiters_(0) {
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&cond_, nullptr);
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

void CondVar::Signal() {
  if (waiters_ > 0) pthread_cond_signal(&cond_);
}
