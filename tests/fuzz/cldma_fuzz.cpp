// Fuzz target: CCCI frames from the modem, written by the modem's CLDMA engines into the receive descriptors
// of a READY machine: the CCCI header (length, channel, sequence), the port dispatch and every port type
// behind it (control messages with handshake message 2, the exception messages and port enumeration, system
// and poll messages, MBIM answers, character ports). An input is a sequence of records (see ForEachRecord):
// the selector picks the engine and the receive queue (see Pick); the bytes are the frame.
#include "cldma_queues.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvex::fuzz::SendFrames(data, size, [](const tarvex::fuzz::Queue&, uint8_t, std::vector<uint8_t>&) {});
    tarvex::fuzz::M().Settle();
    return 0;
}
