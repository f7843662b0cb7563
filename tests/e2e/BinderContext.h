// Binder contexts of a test's own on the kernel driver. Every binderfs mount is a context of
// its own: its own context manager, its own handles. Where the tests run on binderfs, each test
// mounts a fresh one over /dev/binderfs in the test program's private mount namespace, so the
// programs it starts meet no other test's manager or services, and test programs can run side
// by side. On the legacy /dev/binder there is one context, shared by the tests in turn.
#pragma once

#include <string>
#include <vector>

namespace qorvel::e2e {

// Whether `path` is the root of a binderfs mount.
bool isBinderfs(const std::string& path);

// Binderfs mounts made by a test, unmounted (lazily, so open devices live on) when destroyed.
class BinderMounts {
 public:
  BinderMounts() = default;
  ~BinderMounts();
  BinderMounts(const BinderMounts&) = delete;
  BinderMounts& operator=(const BinderMounts&) = delete;

  // Mounts a new binderfs (a new context) on the directory `dir`, made if missing, and makes
  // sure it holds a device `dir`/binder that every user may open.
  bool mountContext(const std::string& dir, std::string* error);
  // Bind-mounts `from` over `to` (a file made if missing), and remembers to undo it.
  bool bind(const std::string& from, const std::string& to, std::string* error);

 private:
  std::vector<std::string> mounts_;  // in the order made
};

}  // namespace qorvel::e2e
