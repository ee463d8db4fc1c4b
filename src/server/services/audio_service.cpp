#include "server/services/audio_service.h"

namespace server::audio_service {

namespace {

// The capture's receivers are the service's subscribers.
class ServiceSink final : public media::audio_capture::CaptureSink {
 public:
  explicit ServiceSink(std::shared_ptr<ServiceCore> core) : core_(std::move(core)) {}
  bool wanted() const override { return core_->ok(); }
  void admit_newcomers(const media::audio_capture::Packet& format) override {
    (void)ServiceCore::snapshot(core_, [&](NewSubscribers& waiting) {
      waiting.send_to_new_subscribers(format);
      return vexo_common::Ok();
    });
  }
  void send(const media::audio_capture::Packet& packet) override { core_->broadcast(packet); }

 private:
  std::shared_ptr<ServiceCore> core_;
};

}  // namespace

vexo_common::Status run(std::shared_ptr<ServiceCore> core) {
  ServiceSink sink(std::move(core));
  return media::audio_capture::run(sink);
}

std::unique_ptr<Service> new_service() { return CoreService::start(NAME, true, run); }

}  // namespace server::audio_service
