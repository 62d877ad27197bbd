// BuildahImage: a container image in buildah's local store, for tests of the image as shipped.
//
// The image tests read the image that scripts/build-image.sh leaves in buildah's store, take
// its configuration (user, environment, entry point) from the store, and mount a working
// container of it so that its programs can run from the image's own file system
// (chroot_process.h). buildah is run as a program; every call is bounded by kBuildahWait.
//
//   auto image = keystrel::testing::BuildahImage::Find("keystrel:1.0.0");
//   if (!image) ...                       // buildah failed to run
//   if (!*image) GTEST_SKIP() << ...;     // no store holds the image
//   auto mounted = (**image).Mount();     // MountedContainer: (*mounted)->Root()
//
// Thread-compatible.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runkit/base/error.h"

namespace keystrel::testing {

// The bound of every buildah call.
inline constexpr std::chrono::seconds kBuildahWait{120};

// The run settings of an image, as its configuration in the store gives them.
struct ImageConfig {
  std::string user;                     // "uid[:gid]" or a name; empty: root
  std::vector<std::string> env;         // "NAME=value"
  std::vector<std::string> entrypoint;  // argv before the command
  std::vector<std::string> cmd;
  std::string working_dir;  // empty: "/"
};

// A working container of an image, mounted. The destructor unmounts and removes it.
class MountedContainer {
 public:
  ~MountedContainer();
  MountedContainer(const MountedContainer&) = delete;
  MountedContainer& operator=(const MountedContainer&) = delete;

  // The container's root file system on this machine.
  const std::string& Root() const { return root_; }

 private:
  friend class BuildahImage;
  MountedContainer(std::vector<std::string> env, std::string name, std::string root)
      : env_(std::move(env)), name_(std::move(name)), root_(std::move(root)) {}
  std::vector<std::string> env_;
  std::string name_;
  std::string root_;
};

class BuildahImage {
 public:
  // The image `name` in the store that holds it: buildah's default store first, then its vfs
  // store (where scripts/build-image.sh builds when the kernel refuses overlay mounts).
  // nullopt, with the reason in `*why`, when buildah is not installed or no store holds the
  // image; an error when a store holds it and its configuration cannot be read.
  static runkit::Result<std::optional<BuildahImage>> Find(const std::string& name,
                                                          std::string* why);

  const std::string& Name() const { return name_; }
  const ImageConfig& Config() const { return config_; }

  // A new working container of the image, mounted; the error carries buildah's message.
  runkit::Result<std::unique_ptr<MountedContainer>> Mount() const;

 private:
  BuildahImage(std::string name, std::vector<std::string> env, ImageConfig config)
      : name_(std::move(name)), env_(std::move(env)), config_(std::move(config)) {}
  std::string name_;
  std::vector<std::string> env_;  // what selects the store, for every buildah call
  ImageConfig config_;
};

}  // namespace keystrel::testing
