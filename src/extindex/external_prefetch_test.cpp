#include "extindex/external_prefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "extindex/swap_test_support.h"
#include "support/scratch_dir.h"

namespace grav {
namespace {

using testing::MakePhrase;
using testing::Phrase;
using testing::ReadWholeFile;
using testsupport::WorkingScratchDir;

constexpr uint32_t kPrime = 709607;

// The state of the phrase hash after the 8-byte groups of `text`, written here from the formula
// on its own so that the phrases below do not lean on the code under test.
uint32_t HashOfGroups(const std::string& text) {
    auto word = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i)
            value |= uint32_t{static_cast<uint8_t>(text[at + i])} << (8 * i);
        return value;
    };
    uint32_t h = 2166136261u;
    for (size_t at = 0; at + 8 <= text.size(); at += 8) {
        const uint32_t a = word(at);
        h = (h ^ (((a << 5) | (a >> 27)) ^ word(at + 4))) * kPrime;
    }
    return h;
}

// `count` distinct 28-byte phrases that all belong to tree `slot`. A 28-byte text is three 8-byte
// groups and a 4-byte tail, so the tail that leads a random 24-byte start to the slot can be
// solved for: the final step h ^ (h >> 16) undoes itself on the upper half, the multiplication
// by the (odd) prime has an inverse modulo 2^32, and the 5 bits above the slot are free. A
// solution counts when its four bytes are letters or '_'.
std::vector<std::string> PhrasesOfSlot(uint32_t slot, size_t count, std::mt19937& random) {
    uint32_t inverse = kPrime;  // Newton's iteration doubles the correct low bits each round
    for (int i = 0; i < 5; ++i) inverse *= 2 - kPrime * inverse;
    auto usable = [](uint8_t c) { return c == '_' || (c >= 'a' && c <= 'z'); };
    std::set<std::string> found;
    while (found.size() < count) {
        std::string text(24, 'a');
        for (char& c : text) c = static_cast<char>('a' + random() % 26);
        const uint32_t groups = HashOfGroups(text);
        for (uint32_t top = 0; top < 32; ++top) {
            const uint32_t mixed = slot | (top << 27);
            const uint32_t h = mixed ^ (mixed >> 16);
            const uint32_t tail = (h * inverse) ^ groups;
            std::string phrase = text;
            bool letters = true;
            for (int i = 0; i < 4; ++i) {
                const auto c = static_cast<uint8_t>(tail >> (8 * i));
                letters = letters && usable(c);
                phrase += static_cast<char>(c);
            }
            if (letters) found.insert(phrase);
        }
    }
    std::vector<std::string> phrases(found.begin(), found.end());
    phrases.resize(count);
    std::shuffle(phrases.begin(), phrases.end(), random);
    return phrases;
}

// A forest reached the program's way.
class Forest : public testing::OpenForest {
  public:
    explicit Forest(int32_t bufferSizeKb) : OpenForest(bufferSizeKb, SwapAccess::kMemory) {}
};

// What a run of phrases leaves behind.
struct Outcome {
    std::string swap;
    uint64_t distinct = 0;
    uint64_t attempts = 0;
    uint64_t nextFree = 0;
    std::vector<uint64_t> roots;
};

// Trees that the queue keeps looking ahead in while they change: three crowded slots whose trees
// grow several levels deep and split their roots, phrases repeated often and sometimes twice in
// a row, fresh phrases of every length among them, and drains (as before progress lines) at odd
// moments.
TEST(ExternalPrefetch, StoresWhatOneLookupAtATimeStores) {
    std::mt19937 random(20261222);
    const uint32_t crowdedSlots[] = {0, 7211983, (1u << 27) - 1};
    std::vector<std::string> crowded;
    for (const uint32_t slot : crowdedSlots) {
        for (const std::string& phrase : PhrasesOfSlot(slot, 150, random)) {
            ASSERT_EQ(Hash27(phrase.data(), 28), slot) << phrase;
            crowded.push_back(phrase);
        }
    }
    std::shuffle(crowded.begin(), crowded.end(), random);
    std::vector<std::string> sequence;
    std::vector<uint32_t> drainAfter;
    for (uint32_t i = 0; i < 30000; ++i) {
        const uint32_t pick = static_cast<uint32_t>(random() % 10);
        if (pick < 6) {
            // Early on only a few crowded phrases, so that their trees are hit again and again.
            sequence.push_back(crowded[random() % (i < 2000 ? 40 : crowded.size())]);
            if (pick == 0) sequence.push_back(sequence.back());
        } else {
            const uint32_t length = 12 + static_cast<uint32_t>(random() % 20);
            std::string text(length, 'a');
            for (char& c : text) c = static_cast<char>('a' + random() % 26);
            sequence.push_back(text);
        }
        if (random() % 500 == 0) drainAfter.push_back(static_cast<uint32_t>(sequence.size()));
    }

    Outcome outcome[2];
    for (const bool queued : {true, false}) {
        SCOPED_TRACE(queued ? "queued" : "one at a time");
        WorkingScratchDir dir;
        Forest fixture(4000);
        ExternalForest& forest = fixture.forest();
        ExternalPrefetch queue(fixture.run(), forest);
        size_t nextDrain = 0;
        for (size_t i = 0; i < sequence.size(); ++i) {
            const Phrase buffer = MakePhrase(sequence[i], static_cast<char>('a' + i % 26));
            if (queued) {
                ExternalPrefetch::put(&queue, buffer.bytes, buffer.length);
                EXPECT_LE(queue.held(), ExternalPrefetch::kDepth);
                if (nextDrain < drainAfter.size() && drainAfter[nextDrain] == i + 1) {
                    ExternalPrefetch::drain(&queue);
                    EXPECT_EQ(queue.held(), 0u);
                    ++nextDrain;
                }
            } else {
                forest.findOrPut(buffer.bytes, buffer.length);
            }
        }
        if (queued) {
            ExternalPrefetch::drain(&queue);
            EXPECT_EQ(queue.held(), 0u);
        }
        Outcome& o = outcome[queued];
        o.swap = ReadWholeFile(kSwapFileName);
        o.distinct = fixture.run().index.distinctCount;
        o.attempts = fixture.run().index.attemptCount;
        o.nextFree = forest.swapFile().nextFree();
        for (const uint32_t slot : crowdedSlots) o.roots.push_back(forest.root(slot));
    }
    EXPECT_EQ(outcome[1].distinct, outcome[0].distinct);
    EXPECT_EQ(outcome[1].attempts, outcome[0].attempts);
    EXPECT_GT(outcome[0].attempts, sequence.size());  // the crowded trees are deep
    EXPECT_EQ(outcome[1].nextFree, outcome[0].nextFree);
    EXPECT_EQ(outcome[1].roots, outcome[0].roots);
    EXPECT_TRUE(outcome[1].swap == outcome[0].swap);  // byte for byte (too long to print)
}

}  // namespace
}  // namespace grav
