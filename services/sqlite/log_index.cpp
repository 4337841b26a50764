// The store's index of the circular logs: slot blocks and log places.
#include "services/sqlite/log_index.h"

#include <algorithm>

namespace svc::sqlite {

// Puts forwarded in the top 32 bits, discarded above the lowest two and fallen in those two:
// forwarded 5, discarded 3, fallen 1 gives 5 << 32 | 12 | 1. The range test comes first, because a
// wider value would spill into its neighbour's bits.
uint64_t pack_sums(const RecordSums& s) {
    if (s.forwarded >> 32 || s.discarded >> 30 || s.fallen > 2) return kUnknownSums;
    return s.forwarded << 32 | s.discarded << 2 | s.fallen;
}

bool unpack_sums(uint64_t word, RecordSums& out) {
    // Tested before anything is written, so out keeps its old values when the answer is false.
    if ((word & 3) == 3) return false;
    out.forwarded = word >> 32;
    out.discarded = (word >> 2) & ((uint64_t(1) << 30) - 1);
    out.fallen = uint8_t(word & 3);
    return true;
}

void SlotBlock::find_least() {
    // Starts over from 0, as the row that was least may have been replaced; a block without rows
    // ends with 0.
    least = 0;
    for (int64_t id : ids)
        if (id != 0 && (least == 0 || id < least)) least = id;
}

void SlotBlock::to_bytes(uint8_t* out) const {
    for (size_t i = 0; i < kBlockSlots; i++) {
        const uint64_t v = uint64_t(ids[i]);
        // Shifts instead of copying memory, so the bytes are the same whatever the host's byte
        // order: row 258 is written as 2, 1 and six zeros.
        for (int b = 0; b < 8; b++) out[8 * i + size_t(b)] = uint8_t(v >> (8 * b));
    }
}

// Leaves number as it was: the bytes do not hold it, so the caller has to set it.
void SlotBlock::from_bytes(const uint8_t* in) {
    for (size_t i = 0; i < kBlockSlots; i++) {
        uint64_t v = 0;
        for (int b = 7; b >= 0; b--) v = (v << 8) | in[8 * i + size_t(b)];
        ids[i] = int64_t(v);
    }
    sums.fill(kUnknownSums);
    find_least();
}

namespace {

using Blocks = std::vector<std::unique_ptr<SlotBlock>>;

template <typename V>
auto lower(V& blocks, uint16_t number) {
    // Finds the first block whose number is not below the one asked for, which may be a later
    // block or the end; callers compare the number themselves. The search relies on the blocks
    // being sorted.
    return std::lower_bound(
        blocks.begin(), blocks.end(), number,
        [](const std::unique_ptr<SlotBlock>& b, uint16_t n) { return b->number < n; });
}

}  // namespace

const SlotBlock* Slots::find(uint16_t number) const {
    auto it = lower(blocks_, number);
    return it != blocks_.end() && (*it)->number == number ? it->get() : nullptr;
}

int64_t Slots::at(uint16_t seq) const {
    // Number 300 is slot 44 of block 2, as 2 * 128 = 256.
    const SlotBlock* b = find(uint16_t(seq / kBlockSlots));
    return b ? b->ids[seq % kBlockSlots] : 0;
}

void Slots::put(const SlotBlock& block) {
    auto it = lower(blocks_, block.number);
    const bool there = it != blocks_.end() && (*it)->number == block.number;
    // Emptiness is judged by least, not by ids, so least must be up to date: Writer::write calls
    // find_least before a staged block gets here.
    if (block.least == 0) {
        if (there) blocks_.erase(it);
    } else if (there) {
        **it = block;
    } else {
        blocks_.insert(it, std::make_unique<SlotBlock>(block));
    }
}

int64_t Slots::set(uint16_t seq, int64_t id) {
    const uint16_t number = uint16_t(seq / kBlockSlots);
    auto it = lower(blocks_, number);
    if (it == blocks_.end() || (*it)->number != number) {
        // Clearing a slot of an absent block changes nothing, so no block is made for it.
        if (id == 0) return 0;
        auto b = std::make_unique<SlotBlock>();
        b->number = number;
        it = blocks_.insert(it, std::move(b));
    }
    SlotBlock& b = **it;
    int64_t& slot = b.ids[seq % kBlockSlots];
    const int64_t old = slot;
    slot = id;
    b.sums[seq % kBlockSlots] = kUnknownSums;
    // The block is scanned again only where its least can change: the least row left, or a smaller
    // one came in.
    if (old == b.least || (id != 0 && (b.least == 0 || id < b.least))) b.find_least();
    if (b.least == 0) blocks_.erase(it);
    return old;
}

// Call it after set for the same number, which resets the word to not known; without a block for
// the number the word is dropped.
void Slots::set_sums(uint16_t seq, uint64_t word) {
    auto it = lower(blocks_, uint16_t(seq / kBlockSlots));
    if (it != blocks_.end() && (*it)->number == seq / kBlockSlots)
        (*it)->sums[seq % kBlockSlots] = word;
}

void Slots::keep_sums(const Slots& known) {
    // Both sorted by number: one pass.
    auto k = known.blocks_.begin();
    for (const auto& held : blocks_) {
        SlotBlock& b = *held;
        while (k != known.blocks_.end() && (*k)->number < b.number) ++k;
        if (k == known.blocks_.end()) break;
        // known has no such block; k stays where it is, as it may match a later one.
        if ((*k)->number != b.number) continue;
        const SlotBlock& was = **k;
        for (size_t i = 0; i < kBlockSlots; i++)
            if (b.ids[i] != 0 && b.ids[i] == was.ids[i] && b.sums[i] == kUnknownSums)
                b.sums[i] = was.sums[i];
    }
}

int64_t Slots::least() const {
    int64_t least = 0;
    for (const auto& b : blocks_)
        if (b->least != 0 && (least == 0 || b->least < least)) least = b->least;
    return least;
}

uint32_t Index::log(db::Kind kind, std::string_view bridge, std::string_view port) {
    db::log_key(key, kind, bridge, port);
    if (auto it = log_at.find(key); it != log_at.end()) return it->second;
    const uint32_t at = uint32_t(logs.size());
    // The key is stored here, before bridge_key reuses the same buffer below.
    log_at.emplace(key, at);
    Log l;
    l.kind = kind;
    l.bridge.assign(bridge);
    l.port.assign(port);
    if (kind == db::Kind::MultiPort) port_logs[std::string(bridge)]++;
    db::bridge_key(key, kind, bridge);
    // Logs of one kind on one bridge share this entry; a new one starts as an empty record.
    auto [it, added] = latest_at.emplace(key, uint32_t(latest.size()));
    if (added) latest.emplace_back();
    l.latest_entry = it->second;
    logs.push_back(std::move(l));
    return at;
}

// The pointer goes into the logs vector, so a call to log() that adds a log can invalidate it.
Log* Index::find(db::Kind kind, std::string_view bridge, std::string_view port) {
    db::log_key(key, kind, bridge, port);
    auto it = log_at.find(key);
    return it == log_at.end() ? nullptr : &logs[it->second];
}

void Index::mark_dirty(uint32_t at) {
    Log& log = logs[at];
    // The flag keeps a log from being listed twice.
    if (!log.dirty) dirty.push_back(at);
    log.dirty = true;
}

}  // namespace svc::sqlite
