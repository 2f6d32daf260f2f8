#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "drive/preboot_install.hpp"
#include "log/debug_log.hpp"
#include "opal/session.hpp"

namespace kv {

namespace {

ErrorChain mismatch_at(std::uint64_t offset) {
    return ErrorChain::text(fmt::format(fmt::runtime(PREBOOT_MISMATCH_TEXT), offset));
}

// Reads one piece of the image back and compares it. A drive may answer a
// Get with fewer bytes than asked; the rest of the piece is then asked for
// again from where the answer ended. Only differing bytes, an answer longer
// than asked, or an empty answer before the piece is complete are a mismatch.
Status verify_piece(OpalSession& session, ByteView expected, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < expected.size()) {
        const std::size_t wanted = expected.size() - got;
        auto read = read_mbr_table(session, offset + got, wanted);
        if (!read)
            return fail(std::move(read.error()).add_context(fmt::format(fmt::runtime(PREBOOT_READ_BACK_CONTEXT), offset)));
        const Bytes& answer = *read;
        if (answer.empty() || answer.size() > wanted) return fail(mismatch_at(offset));
        if (std::memcmp(answer.data(), expected.data() + got, answer.size()) != 0) return fail(mismatch_at(offset));
        got += answer.size();
    }
    return {};
}

}  // namespace

Status verify_mbr_table(OpalDevice& device, ByteView image, const TransferSizes& sizes, ImageProgress& progress) {
    DebugLogSuppressed quiet;
    OpalSession session = TRY(start_session(*device.disk, device.comid, UID_LOCKING_SP, nullptr, sizes.buffer_size));
    const std::size_t chunk = std::max<std::size_t>(sizes.chunk_size, 1);
    for (std::uint64_t offset = 0; offset < image.size(); offset += chunk) {
        const std::size_t n = std::min<std::uint64_t>(chunk, image.size() - offset);
        TRY(verify_piece(session, image.subspan(offset, n), offset));
        update_image_progress(progress, CHECKING_LABEL, offset + n, image.size(), sizes.chunk_size);
    }
    return {};
}

}  // namespace kv
