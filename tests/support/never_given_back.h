// Leases kept past their pool's end without ever being given back or destroyed (a lease must
// not be given back after its pool is gone), for tests of ~Pool with leases out.
#ifndef TARNIX_TESTS_SUPPORT_NEVER_GIVEN_BACK_H_
#define TARNIX_TESTS_SUPPORT_NEVER_GIVEN_BACK_H_

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnix_test {

// One lease, in storage of its own that needs no free; its destructor never runs.
template <class Lease>
class NeverGivenBack {
 public:
  explicit NeverGivenBack(Lease&& lease) { new (storage_) Lease(std::move(lease)); }

 private:
  alignas(Lease) unsigned char storage_[sizeof(Lease)];
};

// Keeps leases of any kind out of the test's way until its end.
struct Kept {
  template <class Lease>
  void Keep(Lease&& lease) {
    leases.push_back(std::make_shared<NeverGivenBack<std::decay_t<Lease>>>(std::move(lease)));
  }
  std::vector<std::shared_ptr<void>> leases;
};

}  // namespace tarnix_test

#endif  // TARNIX_TESTS_SUPPORT_NEVER_GIVEN_BACK_H_
