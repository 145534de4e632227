#pragma once
// The sink stage the engine puts at the head of both chains of every connection: it passes
// each write on unchanged and, once the rest of the chain accepted the bytes, counts them
// into the connection record (transmit upstream, receive downstream).

#include <memory>
#include <optional>

#include "runtime/io_trait.hpp"
#include "vpn_stack/records/connection_record.hpp"

namespace vpn_stack {

class ConnectionAccountingSinkStage final : public runtime::SinkStage {
public:
    // `receive` false counts with on_tx (client to server), true with on_rx (server to client).
    ConnectionAccountingSinkStage(std::shared_ptr<connection_table::ConnectionRecord> record, bool receive);

    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error,
                                                   runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode* next) override;

private:
    std::shared_ptr<connection_table::ConnectionRecord> record_;
    bool receive_;
};

}  // namespace vpn_stack
