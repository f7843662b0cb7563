/*
 * Sets up binder contexts for end-to-end tests: it mounts binderfs instances, makes sure each
 * holds a "binder" device that every user may open, and bind-mounts one path over another.
 * BinderMounts records each mount once it succeeds and detaches them in reverse order when
 * destroyed, so later mounts, which may sit on earlier ones, go first. isBinderfs recognizes a
 * binderfs mount by its file system magic. Errors come back as text ending with errno's
 * description.
 */
#include "BinderContext.h"

#include <fcntl.h>
#include <linux/android/binderfs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qorvel::e2e {
namespace {

// From the kernel's include/uapi/linux/magic.h.
constexpr long kBinderfsMagic = 0x6c6f6f70;

// Reads errno, so it must be called before any other call can change it.
std::string failure(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

bool isBinderfs(const std::string& path) {
  struct statfs info;
  return ::statfs(path.c_str(), &info) == 0 && info.f_type == kBinderfsMagic;
}

BinderMounts::~BinderMounts() {
  // MNT_DETACH detaches a mount even while something still uses it.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

bool BinderMounts::mountContext(const std::string& dir, std::string* error) {
  ::mkdir(dir.c_str(), 0755);
  // The mkdir result is not checked: a directory that already exists is fine, and any other
  // failure shows up here.
  if (::mount("binder", dir.c_str(), "binder", 0, nullptr) != 0) {
    *error = failure("cannot mount binderfs on " + dir);
    return false;
  }
  // The mount is recorded at once, so that the destructor still unmounts it if a later step fails.
  mounts_.push_back(dir);
  // A new mount holds the devices the module's devices= parameter names; where that list has
  // no "binder", the mount's control device makes one.
  const std::string device = dir + "/binder";
  if (::access(device.c_str(), F_OK) != 0) {
    const int control = ::open((dir + "/binder-control").c_str(), O_RDONLY | O_CLOEXEC);
    binderfs_device request{};
    std::strcpy(request.name, "binder");
    const bool made = control >= 0 && ::ioctl(control, BINDER_CTL_ADD, &request) == 0;
    if (control >= 0) ::close(control);
    if (!made) {
      *error = failure("cannot make " + device);
      return false;
    }
  }
  // Devices are made for root alone; the tests play other users.
  if (::chmod(device.c_str(), 0666) != 0) {
    *error = failure("cannot open " + device + " to every user");
    return false;
  }
  return true;
}

bool BinderMounts::bind(const std::string& from, const std::string& to, std::string* error) {
  struct stat info;
  // A bind target must exist, so a missing one is first made as an empty file.
  if (::stat(to.c_str(), &info) != 0) {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      *error = failure("cannot make " + to);
      return false;
    }
    ::close(fd);
  }
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *error = failure("cannot bind " + from + " over " + to);
    return false;
  }
  mounts_.push_back(to);
  return true;
}

}  // namespace qorvel::e2e
