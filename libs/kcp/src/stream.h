// One established KCP connection as a byte stream: the framed message stream
// runs on it exactly as on TCP. Writes queue whole buffers for the
// connection's send task; reads take the buffers its receive task delivers.
#pragma once

#include <memory>
#include <optional>

#include "kcp/endpoint.h"
#include "vexo_common/tcp.h"

namespace kcp {

class KcpStream final : public vexo_common::tcp::ByteStream {
 public:
  // A stream for a connection that connect or accept produced; nullptr when
  // the connection is gone or its stream was already made.
  static std::unique_ptr<KcpStream> open(KcpEndpoint& endpoint, const ConnId& id);
  // A stream over two given queues (its connection's tasks are elsewhere);
  // tests feed and drain the queues themselves.
  static std::unique_ptr<KcpStream> over_queues(ConnId id, std::shared_ptr<vexo_common::Channel<Bytes>> out,
                                                std::shared_ptr<vexo_common::Channel<Bytes>> in);
  ~KcpStream() override;

  // Fills what is there now; waits only when nothing is. Fails with "stream
  // closed" (kind Closed) once the connection delivers nothing more.
  vexo_common::Task<vexo_common::Result<std::size_t>> read(std::span<std::uint8_t> buf);
  // The whole buffer as one queue item; waits while the queue is full.
  vexo_common::Task<vexo_common::Result<std::size_t>> write(std::span<const std::uint8_t> buf);
  // Closes the sending side: queued buffers still go out, then FIN once all
  // of it was acknowledged.
  void shutdown();

  // ByteStream: the end of data reads as 0.
  vexo_common::Task<vexo_common::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  vexo_common::Task<vexo_common::Status> write_all(std::span<const std::uint8_t> buf) override;
  std::optional<vexo_common::Result<std::size_t>> try_read_some(std::span<std::uint8_t> buf) override;
  vexo_common::Result<vexo_common::SocketAddr> peer_addr() const override;
  void close() override;

  void set_peer_addr(vexo_common::SocketAddr addr) { peer_ = addr; }
  const ConnId& conn_id() const { return id_; }
  // The bytes that came with the connection request.
  const Bytes& conn_data() const { return *conn_data_; }

 private:
  KcpStream(ConnId id, std::shared_ptr<vexo_common::Channel<Bytes>> out, std::shared_ptr<vexo_common::Channel<Bytes>> in,
            std::shared_ptr<const Bytes> data);
  // Copies from the leftover and the queued buffers without waiting.
  std::size_t take_ready(std::span<std::uint8_t> buf);

  ConnId id_;
  std::shared_ptr<vexo_common::Channel<Bytes>> out_;
  std::shared_ptr<vexo_common::Channel<Bytes>> in_;
  std::shared_ptr<const Bytes> conn_data_;
  Bytes leftover_;
  std::size_t leftover_pos_ = 0;
  bool shut_ = false;
  std::optional<vexo_common::SocketAddr> peer_;
};

}  // namespace kcp
