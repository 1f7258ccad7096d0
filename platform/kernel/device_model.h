// What a modelled device (the modem, a test device) sees of the host: the physical address space in which its
// BARs are decoded, host memory reached by DMA, and its interrupt inputs. Implemented by the kernel model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace model {

// A register block behind a BAR. Offsets are from the start of the registered region; width is 1, 2 or 4.
// Handlers run on the accessing thread, outside the scheduler lock.
class MmioHandler {
public:
    virtual ~MmioHandler() = default;
    virtual uint32_t MmioRead(uint64_t offset, unsigned width) = 0;
    virtual void MmioWrite(uint64_t offset, uint32_t value, unsigned width) = 0;
};

// Decodes [physBase, physBase + length) to the handler. MmMapIoSpaceEx of a range inside it returns an
// address that only the register functions accept; a plain access through it faults.
void RegisterMmio(uint64_t physBase, uint64_t length, MmioHandler* handler);
void UnregisterMmio(uint64_t physBase);

// Host memory as the device reaches it: only addresses the kernel handed out (pool, contiguous memory, common
// buffers) and only inside the allocation. A stray access is reported as a device fault (model::Violation)
// and returns false.
bool DmaRead(uint64_t physAddr, void* dst, size_t length);
bool DmaWrite(uint64_t physAddr, const void* src, size_t length);
// Descriptor ownership words (naturally aligned, 32 bits): the device reads them with acquire and writes them
// with release ordering, so payload written before the word is seen by whoever sees the word.
bool DmaReadAcquire32(uint64_t physAddr, uint32_t* value);
bool DmaWriteRelease32(uint64_t physAddr, uint32_t value);

// Interrupt inputs. The PnP model allocates one id per granted message, or one for the line, and puts it in
// the translated resources; the framework's interrupt object connects its service routine to that id.
using InterruptId = uint32_t;
InterruptId AllocateInterruptIds(unsigned count); // first of `count` consecutive ids
void FreeInterruptIds(InterruptId first, unsigned count);

// Device side. A message is delivered once per raise. A line is level-triggered: the ISR runs again while the
// line stays asserted, and an ISR that does not claim it leaves it to the other routines sharing it.
void RaiseInterrupt(InterruptId id);
void SetInterruptLine(InterruptId id, bool asserted);

// Framework side: the ISR runs on a processor's interrupt thread at `dirql` and returns whether it claimed
// the interrupt. Disconnect waits until a running ISR of that id has returned.
using ServiceRoutine = std::function<bool(InterruptId)>;
void ConnectInterrupt(InterruptId id, ServiceRoutine isr, uint8_t dirql);
void DisconnectInterrupt(InterruptId id);

} // namespace model
