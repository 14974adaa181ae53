// Makes the kernel's process memory barrier fail, for tests of the fast shared hits' fallbacks:
// a seccomp filter that answers every membarrier call with an error.
//
//   ASSERT_TRUE(tarnix_test::FailMembarrier(EPERM)) << "errno " << errno;
//
// The filter binds the calling thread and every thread it makes afterwards, and cannot be
// removed: install it on a thread of its own, or before any thread and pool, for the process.
#ifndef TARNIX_TESTS_SUPPORT_MEMBARRIER_FILTER_H_
#define TARNIX_TESTS_SUPPORT_MEMBARRIER_FILTER_H_

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>

namespace tarnix_test {

// From here on every membarrier call of this thread, and of the threads it makes, fails with
// `error`. False (errno set) when the filter could not be installed.
inline bool FailMembarrier(int error) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace tarnix_test

#endif  // TARNIX_TESTS_SUPPORT_MEMBARRIER_FILTER_H_
