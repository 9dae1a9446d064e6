#include "memindex/btree3_forest.h"

#include <cstring>

#include "core/btree3.h"
#include "memindex/phrase_key.h"
#include "util/fatal.h"

namespace grav {

class Btree3Forest::Lookup : public PoolNodes {
  public:
    Lookup(PoolArena& arena, const PoolLocation& where, const char* phrase, uint32_t length)
        : PoolNodes(where.start, length), arena_(arena), where_(where), key_(phrase, length) {}

    int compare(KeyRef key) const { return key_.compareWith(key); }
    void writePhrase(KeyRef key) const { key_.copyTo(key); }
    void holdPhrase(uint8_t* held) const { key_.copyTo(held); }
    Node allocateNode() {
        return arena_.allocateNode(where_.pool, length_, Btree3NodeBytes(length_));
    }
    void setRoot(Node link) const { PoolArena::storeLink(where_.root, link); }
    [[noreturn]] static void failPathTooLong() {
        Fail(kExitStackLimit,
             "\nGravlinder: Failure! 'B-tree order 3' simulated stack overflow!\n");
    }

  private:
    PoolArena& arena_;
    const PoolLocation& where_;
    const PhraseKey key_;
};

void Btree3Forest::PoolNodes::failWalkTooHigh() {
    Fail(kExitStackLimit,
         "\nGravlinder: Failure! B-tree simulated stack overflow, too high B-tree!\n");
}

// An empty slot gets a tree of one node; any other lookup is one descent of core/btree3.h, which
// only ends the run for a path too long for the stack when the phrase is new. Flattened, so that
// the descent and the insertion are inlined here: left to itself the compiler calls the descent,
// and every lookup then pays for building its store in memory.
[[gnu::flatten]] bool Btree3Forest::findOrPutAt(const PoolLocation& where, const char* phrase,
                                                uint32_t length) {
    const uint32_t root = PoolArena::loadLink(where.root);
    if (root == 0) {
        const uint32_t node = arena_.allocateNode(where.pool, length, Btree3NodeBytes(length));
        PoolArena::storeLink(where.root, node);
        std::memcpy(PoolArena::nodeAt(where.start, node) + kBtKey1, phrase, length);
        ++counters_.distinctCount;
        ++arena_.phrases[where.pool];
        return true;
    }
    Lookup nodes(arena_, where, phrase, length);
    const bool stored = Btree3<Lookup>::findOrInsert(nodes, root, stack_, counters_);
    if (stored) ++arena_.phrases[where.pool];
    return stored;
}

}  // namespace grav
