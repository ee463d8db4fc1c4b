// A folder whose listing cannot end until the test lets it: an empty FUSE
// file system, served by a helper process, whose open of its root folder
// says that it was reached and then holds its answer. A listing of it is a
// slow disk that the test controls, with no time in it. A look at the folder
// itself (its attributes, from a listing of the folder above) waits too
// while a listing is held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace cmtest {

class HeldFolder {
 public:
  // Makes the folder `path` and mounts there; none, with the reason in
  // `why`, where this machine cannot mount a FUSE file system.
  static std::unique_ptr<HeldFolder> mount(const std::string& path, std::string& why);
  const std::string& path() const { return path_; }
  // Lets a held listing go, unmounts and waits for the helper's end.
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Whether `n` listings in all reached the file system (and are held there
  // until release) within `timeout`.
  bool wait_reached(int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether `n` listings in all ended (closed their folder) within `timeout`.
  bool wait_closed(int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Lets every listing, held now or later, answer.
  void release();

 private:
  HeldFolder() = default;
  // Reads what the helper said until `done` holds or `timeout` passes.
  template <class Pred>
  bool read_until(Pred done, std::chrono::milliseconds timeout);
  std::string path_;
  pid_t pid_ = -1;
  int to_ = -1;    // the helper's standard input
  int from_ = -1;  // its standard output
  int reached_ = 0;
  int closed_ = 0;
  bool mounted_ = false;
};

}  // namespace cmtest
