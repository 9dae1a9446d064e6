// Fuzz target: BstForest (method X) and Btree3Forest (method Y) findOrPut against a std::set
// model. The input is a sequence of phrases; most come from three prepared groups whose members
// share their pool and Hash13 slot, so that single trees grow deep and split often, the rest are
// built freely from input bytes. After every call the stored/found answer, distinctCount and the
// attempts added must agree with the model and with a search of the tree as it stood before the
// call; at the end every touched tree must hold exactly its model keys, in order, and (Y) keep
// all leaves at one depth.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/phrase_hash.h"
#include "core/run_state.h"
#include "memindex/bst_forest.h"
#include "memindex/btree3_forest.h"
#include "memindex/pool_arena.h"

namespace {

using grav::NodeMap;
using grav::PoolArena;
using grav::RunState;

constexpr uint32_t kGroupSize = 48;
constexpr char kTail[] = "_abcdefghijklmnopqrstuvwxyz";  // 27 symbols after the first letter

// Candidate number n as a phrase of `length` bytes that starts with `letter`.
std::string Candidate(char letter, uint32_t length, uint64_t n) {
    std::string phrase(length, 'a');
    phrase[0] = letter;
    for (uint32_t i = length - 1; i >= 1; --i, n /= 27) phrase[i] = kTail[n % 27];
    return phrase;
}

// kGroupSize phrases of one pool whose Hash13 slot is the same.
std::vector<std::string> CollidingGroup(char letter, uint32_t length) {
    std::map<uint32_t, std::vector<std::string>> bySlot;
    for (uint64_t n = 0;; ++n) {
        std::string phrase = Candidate(letter, length, n);
        std::vector<std::string>& same = bySlot[grav::Hash13(phrase.data(), length)];
        same.push_back(std::move(phrase));
        if (same.size() == kGroupSize) return same;
    }
}

struct Groups {
    std::vector<std::string> members[3];
};

const Groups& PreparedGroups() {
    static const Groups groups = [] {
        Groups g;
        g.members[0] = CollidingGroup('a', 12);  // shortest phrases
        g.members[1] = CollidingGroup('m', 20);
        g.members[2] = CollidingGroup('z', 31);  // longest phrases, last pool
        return g;
    }();
    return groups;
}

std::vector<std::string> DecodePhrases(const uint8_t* data, size_t size) {
    const Groups& groups = PreparedGroups();
    std::vector<std::string> phrases;
    size_t i = 0;
    while (i < size) {
        const uint8_t b = data[i++];
        if ((b >> 6) != 3) {
            phrases.push_back(groups.members[b >> 6][(b & 63) % kGroupSize]);
            continue;
        }
        // A free phrase: a length byte, then one byte per character (few letters, so that
        // phrases of one pool often share prefixes).
        if (i >= size) break;
        const uint32_t length = 12 + data[i++] % 20;
        std::string phrase(length, 'a');
        for (uint32_t k = 0; k < length; ++k) {
            const uint8_t c = i < size ? data[i++] : 0;
            phrase[k] = k == 0 ? static_cast<char>('a' + (b & 63) % 26) : kTail[c % 5];
        }
        phrases.push_back(std::move(phrase));
    }
    return phrases;
}

struct Arena {
    grav::TreeMethod method;
    RunState run;
    PoolArena arena;
};

Arena& NewArena(grav::TreeMethod method) {
    Arena* a = new Arena;
    a->method = method;
    a->run.log = std::fopen("/dev/null", "w");
    a->arena.build(1023);
    return *a;
}

// Back to the state after build for the pools that were used: root tables and node areas zero.
void Reset(Arena& a, const std::set<uint32_t>& pools) {
    for (const uint32_t pool : pools) a.arena.empty(pool, pool + 1);
    a.run.index.distinctCount = 0;
    a.run.index.attemptCount = 0;
}

[[noreturn]] void Fault(const char* method, const char* what, const std::string& phrase) {
    std::fprintf(stderr, "method %s: %s (phrase %s)\n", method, what, phrase.c_str());
    std::abort();
}

uint32_t Link(const uint8_t* at) { return PoolArena::loadLink(at); }

// Attempts a method X lookup adds: the number of nodes whose key it compares.
uint64_t BstAttempts(NodeMap start, uint32_t root, const std::string& phrase) {
    uint64_t compared = 0;
    for (uint32_t link = root; link != 0;) {
        const uint8_t* node = PoolArena::nodeAt(start, link);
        ++compared;
        const int order = std::memcmp(node + grav::kBstKey, phrase.data(), phrase.size());
        if (order == 0) break;
        link = Link(node + (order > 0 ? grav::kBstLeft : grav::kBstRight));
    }
    return compared;
}

// Attempts a method Y lookup adds: its key comparisons minus one (none for an empty tree).
uint64_t BtreeAttempts(NodeMap start, uint32_t root, const std::string& phrase) {
    const uint32_t length = static_cast<uint32_t>(phrase.size());
    if (root == 0) return 0;
    uint64_t compared = 0;
    for (uint32_t link = root; link != 0;) {
        const uint8_t* node = PoolArena::nodeAt(start, link);
        ++compared;
        const int first = std::memcmp(node + grav::kBtKey1, phrase.data(), length);
        if (first == 0) break;
        if (first > 0) {
            link = Link(node + grav::kBtChild0);
            continue;
        }
        const uint8_t* key2 = node + grav::Btree3Key2(length);
        if (key2[0] == 0) {
            link = Link(node + grav::kBtChild1);
            continue;
        }
        ++compared;
        const int second = std::memcmp(key2, phrase.data(), length);
        if (second == 0) break;
        link = Link(node + (second > 0 ? grav::kBtChild1 : grav::kBtChild2));
    }
    return compared - 1;
}

// In-order keys of a method X tree (an explicit stack; trees here are at most a few hundred deep).
std::vector<std::string> BstKeys(NodeMap start, uint32_t root, uint32_t length) {
    std::vector<std::string> keys;
    std::vector<uint32_t> stack;
    uint32_t link = root;
    while (link != 0 || !stack.empty()) {
        while (link != 0) {
            stack.push_back(link);
            link = Link(PoolArena::nodeAt(start, link) + grav::kBstLeft);
        }
        const uint8_t* node = PoolArena::nodeAt(start, stack.back());
        stack.pop_back();
        keys.emplace_back(reinterpret_cast<const char*>(node + grav::kBstKey), length);
        link = Link(node + grav::kBstRight);
    }
    return keys;
}

// In-order keys of a method Y subtree; records the depth of every leaf.
void BtreeKeys(NodeMap start, uint32_t link, uint32_t length, uint32_t depth,
               std::vector<std::string>& keys, std::set<uint32_t>& leafDepths) {
    const uint8_t* node = PoolArena::nodeAt(start, link);
    const uint32_t c0 = Link(node + grav::kBtChild0);
    const uint32_t c1 = Link(node + grav::kBtChild1);
    const bool twoKeys = node[grav::Btree3Key2(length)] != 0;
    const uint32_t c2 = twoKeys ? Link(node + grav::kBtChild2) : 0;  // stale when key2 is empty
    if (c0 == 0 && c1 == 0 && c2 == 0) leafDepths.insert(depth);
    if ((c0 == 0) != (c1 == 0) || (twoKeys && (c0 == 0) != (c2 == 0))) leafDepths.insert(0);
    if (c0 != 0) BtreeKeys(start, c0, length, depth + 1, keys, leafDepths);
    keys.emplace_back(reinterpret_cast<const char*>(node + grav::kBtKey1), length);
    if (c1 != 0) BtreeKeys(start, c1, length, depth + 1, keys, leafDepths);
    if (!twoKeys) return;
    keys.emplace_back(reinterpret_cast<const char*>(node + grav::Btree3Key2(length)), length);
    if (c2 != 0) BtreeKeys(start, c2, length, depth + 1, keys, leafDepths);
}

template <typename Forest>
void RunMethod(Arena& a, const char* method, const std::vector<std::string>& phrases) {
    Forest forest(a.run.index, a.arena);
    const bool isX = a.method == grav::TreeMethod::X;
    std::set<std::string> all;
    std::map<std::pair<uint32_t, uint32_t>, std::set<std::string>> trees;  // (pool, slot)
    std::set<uint32_t> pools;
    for (const std::string& phrase : phrases) {
        const uint32_t length = static_cast<uint32_t>(phrase.size());
        const grav::PoolLocation where = a.arena.locate(phrase.data(), length);
        const uint32_t root = PoolArena::loadLink(where.root);
        const uint64_t attempts =
            isX ? BstAttempts(where.start, root, phrase) : BtreeAttempts(where.start, root, phrase);
        const uint64_t attemptsBefore = a.run.index.attemptCount;
        char buffer[32] = {};
        std::memcpy(buffer, phrase.data(), length);
        const bool stored = forest.findOrPut(buffer, length);
        const bool isNew = all.insert(phrase).second;
        trees[{where.pool, where.slot}].insert(phrase);
        pools.insert(where.pool);
        if (stored != isNew)
            Fault(method, isNew ? "a new phrase was reported found" : "a repeat was stored",
                  phrase);
        if (a.run.index.distinctCount != all.size())
            Fault(method, "distinctCount differs from the model", phrase);
        if (a.run.index.attemptCount - attemptsBefore != attempts)
            Fault(method, "attempts differ from a search of the tree", phrase);
    }
    for (const auto& [place, keys] : trees) {
        NodeMap start = a.arena.nodeMap(place.first);
        const uint32_t length = place.first % grav::kMaxPhraseLength + 1;
        const uint32_t root = a.arena.rootLink(place.first, place.second);
        std::vector<std::string> stored;
        std::set<uint32_t> leafDepths;
        if (isX) {
            stored = BstKeys(start, root, length);
        } else {
            BtreeKeys(start, root, length, 1, stored, leafDepths);
            if (leafDepths.size() != 1 || *leafDepths.begin() == 0)
                Fault(method, "leaves at several depths or a node with a missing child",
                      *keys.begin());
        }
        if (stored != std::vector<std::string>(keys.begin(), keys.end()))
            Fault(method, "tree keys differ from the model (or are out of order)", *keys.begin());
        if (a.arena.rootLink(place.first, grav::kTreesPerPool) != 0)
            Fault(method, "root slot 8,192 was written", *keys.begin());
    }
    Reset(a, pools);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    PreparedGroups();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Arena& x = NewArena(grav::TreeMethod::X);
    static Arena& y = NewArena(grav::TreeMethod::Y);
    const std::vector<std::string> phrases = DecodePhrases(data, size);
    RunMethod<grav::BstForest>(x, "X", phrases);
    RunMethod<grav::Btree3Forest>(y, "Y", phrases);
    return 0;
}
