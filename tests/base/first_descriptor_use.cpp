// Run by schema_reflection_test: two threads ask at the same moment for the
// peer schema's first descriptors in a process that has not built it yet.
// Exit 0: both got the same descriptors; 1: the schema was built before the
// first ask; 2: the threads got different descriptors; 3: the schema does not
// read as built after it.
#include <google/protobuf/descriptor.h>

#include <barrier>
#include <thread>

#include "base/protos/log_text.h"
#include "message.pb.h"

int main() {
  namespace pb = google::protobuf;
  if (pb::DescriptorPool::generated_pool()->InternalIsFileLoaded("message.proto")) return 1;
  struct Seen {
    const pb::Descriptor* message = nullptr;
    const pb::EnumDescriptor* enumeration = nullptr;
    const pb::FileDescriptor* file = nullptr;
  };
  Seen seen[2];
  std::barrier start(2);
  auto ask = [&](Seen& s) {
    start.arrive_and_wait();
    s.message = jqb::PortForwardOpened::descriptor();
    s.enumeration = jqb::BackNotification::BlockInputState_descriptor();
    s.file = base::protos::peer_file_descriptor();
  };
  std::thread a(ask, std::ref(seen[0]));
  std::thread b(ask, std::ref(seen[1]));
  a.join();
  b.join();
  const bool same = seen[0].message == seen[1].message && seen[0].enumeration == seen[1].enumeration &&
                    seen[0].file == seen[1].file && seen[0].message != nullptr &&
                    seen[0].message == base::protos::peer_message_descriptor("PortForwardOpened") &&
                    seen[0].enumeration == base::protos::peer_enum_descriptor("BackNotification.BlockInputState");
  if (!same) return 2;
  return pb::DescriptorPool::generated_pool()->InternalIsFileLoaded("message.proto") ? 0 : 3;
}
