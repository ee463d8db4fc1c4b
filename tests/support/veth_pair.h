// Two network namespaces of a test's own joined by a veth pair: a "host" side
// and an "other" side, each with one address on a /24 and its loopback up.
// What runs in them reaches the other side only over the pair, so a test can
// take one end down (a cut link) and up again. Needs root and the "ip"
// program; the namespaces go with the object.
#pragma once

#include <string>

namespace testsupport {

class VethPair {
 public:
  // `tag` makes the names unique beside other tests' pairs; the sides get
  // `net` + "1" (host) and `net` + "2" (other), e.g. net "10.231.0.".
  // `host_mac`, when given, is the hardware address of the host's end.
  VethPair(const std::string& tag, std::string net, std::string host_mac = {});
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  // Makes the namespaces and the pair; an error text naming the failing
  // command, empty when all went well.
  std::string set_up() const;
  // Takes the host's end of the pair down or brings it up again; an error
  // text, empty when done.
  std::string set_host_link(bool up) const;

  const std::string& host() const { return host_; }    // namespace names
  const std::string& other() const { return other_; }
  std::string host_ip() const { return net_ + "1"; }
  // The other side's end of the pair (in its namespace), for tc and the like.
  std::string other_link() const { return prefix_ + "b"; }
  std::string other_ip() const { return net_ + "2"; }

 private:
  std::string prefix_, host_, other_, net_, host_mac_;
};

// Moves the calling thread (and the processes it starts from now on) into the
// named namespace; back on scope exit.
class InNetns {
 public:
  explicit InNetns(const std::string& name);
  ~InNetns();
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int back_ = -1;
  bool ok_ = false;
};

}  // namespace testsupport
