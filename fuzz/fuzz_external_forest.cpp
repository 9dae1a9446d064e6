// Fuzz target: ExternalForest (method Z) findOrPut against a std::set model, on a sparse swap file
// in a scratch directory. The input is a sequence of phrases, each sent to one of four root slots
// (findOrPutInSlot), so that single trees take many keys of different lengths, prefixes of each
// other included. Half of the inputs place their nodes beyond 4 GiB, so that every child offset
// and key position needs all 64 bits. After every call the stored/found answer, distinctCount and
// the attempts added must agree with the model and with a search of the tree as it stood before
// the call; at the end every touched tree must be a B-tree of order 3 holding exactly its model
// keys in key order, with all leaves at one depth.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "extindex/external_forest.h"
#include "extindex/swap_file.h"

namespace {

using grav::ExternalForest;
using grav::SwapFile;

// 4 GiB + 16 MiB of node area: room for any input beyond the 4 GiB line.
constexpr int32_t kSwapKb = 4210688;
// Where nodes start for the inputs beyond the 4 GiB line: a node offset (14 + 88k) just above it,
// since the root table names nodes by their number.
constexpr uint64_t kBeyond4GiB = 14 + uint64_t{88} * 48806447;  // 2^32 + 54
static_assert(kBeyond4GiB > (uint64_t{1} << 32) && (kBeyond4GiB - 14) % 88 == 0);
// The slots used: the first two and the last two of the root table.
constexpr uint32_t kSlots[4] = {0, 1, (1u << 27) - 2, (1u << 27) - 1};

struct Phrase {
    uint32_t slot;
    std::string text;
};

// Per phrase: one byte (slot in bits 0-1, first letter in bit 2), one length byte, then one byte
// per further character from a four-symbol alphabet, so that prefixes and near-equal keys abound.
std::vector<Phrase> DecodePhrases(const uint8_t* data, size_t size) {
    static constexpr char kTail[] = "_abz";
    std::vector<Phrase> phrases;
    size_t i = 1;  // data[0] chooses where the nodes go
    while (i + 1 < size) {
        const uint8_t head = data[i++];
        const uint32_t length = 12 + data[i++] % 20;
        std::string text(length, 'a');
        text[0] = (head & 4) != 0 ? 'b' : 'a';
        for (uint32_t k = 1; k < length; ++k) text[k] = kTail[(i < size ? data[i++] : 0) % 4];
        phrases.push_back({kSlots[head & 3], text});
    }
    return phrases;
}

[[noreturn]] void Fault(const char* what, const std::string& phrase) {
    std::fprintf(stderr, "method Z: %s (phrase %s)\n", what, phrase.c_str());
    std::abort();
}

std::string KeyAt(SwapFile& file, uint64_t offset) {
    char key[grav::kKeyBytes];
    file.readAt(offset, key, grav::kKeyBytes);
    if (std::memchr(key, 0, grav::kKeyBytes) == nullptr)
        return std::string(key, grav::kKeyBytes);  // no NUL: invalid
    return std::string(key);
}

// Attempts the lookup adds: its key comparisons minus one (none for an empty tree).
uint64_t SearchAttempts(SwapFile& file, uint64_t root, const std::string& phrase) {
    if (root == 0) return 0;
    uint64_t compared = 0;
    for (uint64_t node = root; node != 0;) {
        ++compared;
        const std::string key1 = KeyAt(file, node + grav::kKey1);
        if (key1 == phrase) break;
        if (phrase < key1) {
            node = file.readOffset(node + grav::kChild0);
            continue;
        }
        if (file.readByte(node + grav::kKey2) == 0) {
            node = file.readOffset(node + grav::kChild1);
            continue;
        }
        ++compared;
        const std::string key2 = KeyAt(file, node + grav::kKey2);
        if (key2 == phrase) break;
        node = file.readOffset(node + (phrase < key2 ? grav::kChild1 : grav::kChild2));
    }
    return compared - 1;
}

// In-order keys of a subtree; records leaf depths (0 marks a node with a missing child).
void TreeKeys(SwapFile& file, uint64_t node, uint32_t depth, uint64_t lowest,
              std::vector<std::string>& keys, std::set<uint32_t>& leafDepths) {
    if (node < lowest || node + grav::kSwapNodeBytes > file.nextFree()) {
        leafDepths.insert(0);  // a child offset that is no allocated node
        return;
    }
    const uint64_t c0 = file.readOffset(node + grav::kChild0);
    const uint64_t c1 = file.readOffset(node + grav::kChild1);
    const bool twoKeys = file.readByte(node + grav::kKey2) != 0;
    const uint64_t c2 = twoKeys ? file.readOffset(node + grav::kChild2) : 0;  // stale without key2
    if (c0 == 0 && c1 == 0 && c2 == 0) leafDepths.insert(depth);
    if ((c0 == 0) != (c1 == 0) || (twoKeys && (c0 == 0) != (c2 == 0))) leafDepths.insert(0);
    if (c0 != 0) TreeKeys(file, c0, depth + 1, lowest, keys, leafDepths);
    keys.push_back(KeyAt(file, node + grav::kKey1));
    if (c1 != 0) TreeKeys(file, c1, depth + 1, lowest, keys, leafDepths);
    if (!twoKeys) return;
    keys.push_back(KeyAt(file, node + grav::kKey2));
    if (c2 != 0) TreeKeys(file, c2, depth + 1, lowest, keys, leafDepths);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    // The swap file is created in the working directory: a scratch directory of our own.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/grav_fuzz_z_XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr || chdir(dir.data()) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static grav::RunState run;
    static std::FILE* log = std::fopen("/dev/null", "w");
    run = grav::RunState{};
    run.log = log;
    // A new forest per input: the root table is a fresh zero mapping, the sparse swap file is
    // truncated and set to its size again, so nothing of the last input remains.
    ExternalForest forest(run.index, grav::SwapAccess::kMapped, grav::SpaceClaim::kSparse);
    forest.open(kSwapKb);
    SwapFile& file = forest.swapFile();
    const bool high = (data[0] & 1) != 0;
    if (high) file.advanceNextFree(kBeyond4GiB);
    const uint64_t lowest = file.nextFree();

    std::set<std::string> all;
    std::map<uint32_t, std::set<std::string>> trees;
    for (const Phrase& p : DecodePhrases(data, size)) {
        const uint32_t length = static_cast<uint32_t>(p.text.size());
        const uint64_t attempts = SearchAttempts(file, forest.root(p.slot), p.text);
        const uint64_t attemptsBefore = run.index.attemptCount;
        // What follows the NUL in the buffer must not matter.
        char buffer[32];
        std::memset(buffer, 0x7A, sizeof buffer);
        std::memcpy(buffer, p.text.data(), length);
        buffer[length] = '\0';
        const bool stored = forest.findOrPutInSlot(p.slot, buffer, length);
        const bool isNew = all.insert(p.text + "#" + std::to_string(p.slot)).second;
        trees[p.slot].insert(p.text);
        if (stored != isNew)
            Fault(isNew ? "a new phrase was reported found" : "a repeat was stored", p.text);
        if (run.index.distinctCount != all.size())
            Fault("distinctCount differs from the model", p.text);
        if (run.index.attemptCount - attemptsBefore != attempts)
            Fault("attempts differ from a search of the tree", p.text);
    }
    for (const auto& [slot, keys] : trees) {
        std::vector<std::string> stored;
        std::set<uint32_t> leafDepths;
        TreeKeys(file, forest.root(slot), 1, lowest, stored, leafDepths);
        if (leafDepths.size() != 1 || *leafDepths.begin() == 0)
            Fault("leaves at several depths, a missing child or a wild offset", *keys.begin());
        if (stored != std::vector<std::string>(keys.begin(), keys.end()))
            Fault("tree keys differ from the model (or are out of order)", *keys.begin());
    }
    return 0;
}
