/*
 * Drives the linked-list natives and their iterators directly and compares what they return or
 * raise with the expected text, element order and links. The fixture builds one list per test, and
 * its helpers append ints, read iterators and walk the nodes through the list's peer. A node is
 * shared by the list and the iterators standing on it: once removed it is marked dead and lives
 * until its last holder lets go. The last two tests lean on that sharing, one with a random run
 * against std::list, the other by comparing heap use around a list's whole life.
 */
#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <random>

#include "container_test_support.h"
#include "foundation/memory.h"

namespace {

using containertest::ContainerTest;
using containertest::Native;
using namespace classlib;

// Compared with the whole raised text, so a message after the class name would fail the
// comparison.
constexpr const char INVALID[] = "/InvalidIteratorException";

class ListNatives : public ContainerTest {
protected:
    // The base fixture is set up first and torn down last, so the list lives entirely inside its
    // lifetime.
    void SetUp() override {
        ContainerTest::SetUp();
        makeList(list);
    }
    void TearDown() override {
        list.clear();
        ContainerTest::TearDown();
    }

    // The result comes back through a parameter because ASSERT macros need a void function. A
    // failed ASSERT leaves only this helper, and the calling test runs on.
    void iterator(vm::Value& it, vm::Value& of) {
        call(listIterator, of, {}, it);
        ASSERT_EQ(takeRaised(), "");
        ASSERT_EQ(it.typeCode(), vm::TYPE_OBJECT);
    }
    void add(std::initializer_list<int32_t> values) {
        // One native call per value, appended in the order given; the first append that raises
        // ends the loop.
        for (int32_t v : values) {
            ASSERT_EQ(run(listAdd, list, {&intCell(v)}), "");
        }
    }
    // The elements in list order, walked through the links (and back, to check
    // the prev links and the count).
    std::vector<int64_t> values() {
        std::vector<int64_t> out;
        // A finalised list has no peer. It reads as empty here, so an empty result alone does not
        // prove that the list is still usable.
        ListData* d = peer<ListData>(list, CONTAINER_PEER_FIELD);
        if (d == nullptr) {
            return out;
        }
        // Starts as null because the head must have no predecessor. The loop ends at the marker
        // embedded in the list's own data, not at a null link.
        ListNode* prev = nullptr;
        for (ListNode* n = d->head; n != &d->endMarker; n = n->next) {
            EXPECT_EQ(n->prev, prev);
            EXPECT_EQ(n->alive, 1);
            out.push_back(n->value.rawInt());
            prev = n;
        }
        // The marker closes the chain backwards: for 1, 2 its prev is the node of 2, and for an
        // empty list it is null, which is what prev still holds when the loop never ran.
        EXPECT_EQ(d->endMarker.prev, prev);
        EXPECT_EQ(d->endMarker.next, nullptr);
        EXPECT_EQ(d->count, out.size());
        return out;
    }
    // What the iterator's get yields, or its raised exception.
    std::string got(vm::Value& it) {
        vm::Value r;
        call(listIteratorGet, it, {}, r);
        std::string raised = takeRaised();
        // A raised exception wins over any result. The "?" stands for a result that is neither an
        // int nor null, so an unexpected type fails the comparison instead of passing as a number.
        std::string text = !raised.empty()              ? raised
                           : r.typeCode() == vm::TYPE_INT ? std::to_string(r.rawInt())
                                                          : (r.isNull() ? "null" : "?");
        r.clear();
        return text;
    }
    bool flag(Native native, vm::Value& it) {
        vm::Value r;
        call(native, it, {}, r);
        EXPECT_EQ(r.typeCode(), vm::TYPE_BOOL);
        // Only the lowest payload bit decides the answer; the type check above reports a result
        // that is not a bool but does not stop the read.
        bool b = (r.payload & 1) != 0;
        r.clear();
        return b;
    }

    vm::Value list;
};

TEST_F(ListNatives, EmptyListAndItsEndIterator) {
    vm::Value it;
    // On an empty list a new iterator starts at the end. Reading there yields null, while
    // stepping, setting or removing there raises.
    iterator(it, list);
    EXPECT_EQ(intResult(containerSize, list), 0);
    EXPECT_FALSE(flag(listIteratorHasNext, it));
    EXPECT_FALSE(flag(listIteratorHasPrevious, it));
    EXPECT_EQ(got(it), "null");
    struct Case {
        const char* name;
        Native native;
        vm::Value* self;
        // True only for the remove row, whose argument has to be the iterator itself; the other
        // rows are handed the int 5.
        bool passIterator;
        const char* raised;
    } const cases[] = {
        {"next at end", listIteratorNext, &it, false,
         "/IllegalArgumentException|iterator already at end"},
        {"set at end", listIteratorSet, &it, false, "/IllegalArgumentException|invalid iterator"},
        {"remove at end", listRemove, &list, true, INVALID},
        {"pollHead", listPollHead, &list, false, "/IllegalArgumentException|list size = 0"},
        {"pollLast", listPollLast, &list, false, "/IllegalArgumentException|list size = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.native, *c.self, {c.passIterator ? &it : &intCell(5)}), c.raised);
        // Checked after each row, so a refused call that still touched the links or the count is
        // caught at the row that did it.
        EXPECT_EQ(values(), std::vector<int64_t>{});
    }
    // The end iterator is bound to the marker's position, not to a node. After the append it
    // stands behind the 1, so it has a previous element but still no next.
    add({1});
    EXPECT_EQ(values(), std::vector<int64_t>{1});
    EXPECT_FALSE(flag(listIteratorHasNext, it)) << "an end iterator stays at the end";
    EXPECT_TRUE(flag(listIteratorHasPrevious, it));
    it.clear();
}

// The walk a, b, c with insert and remove at an iterator and a second iterator
// that goes on working.
TEST_F(ListNatives, InsertAndRemoveAtAnIterator) {
    add({1, 2, 3});
    vm::Value it;
    vm::Value other;
    iterator(it, list);
    EXPECT_EQ(got(it), "1");
    EXPECT_FALSE(flag(listIteratorHasPrevious, it));
    vm::Value r;
    // Next returns the element the iterator leaves, not the one it reaches: it answers 1 and then
    // stands on 2.
    call(listIteratorNext, it, {}, r);
    EXPECT_EQ(r.rawInt(), 1);
    EXPECT_EQ(got(it), "2");
    EXPECT_TRUE(flag(listIteratorHasPrevious, it));
    // Insert puts the new element before the iterator's node and returns the new count. The 9
    // lands between 1 and 2, the count goes from 3 to 4, and the iterator stays on 2.
    EXPECT_EQ(intResult(listInsert, list, {&it, &intCell(9)}), 4);
    EXPECT_EQ(values(), (std::vector<int64_t>{1, 9, 2, 3}));
    EXPECT_EQ(got(it), "2");

    iterator(other, list);
    // Over 1, 9, 2, 3 the three steps pass 1, 9 and 2 and stop on 3, a node that the removal below
    // does not touch.
    for (int i = 0; i < 3; ++i) {
        call(listIteratorNext, other, {}, r);
    }
    EXPECT_EQ(got(other), "3");
    EXPECT_EQ(run(listRemove, list, {&it}), "");
    EXPECT_EQ(intResult(containerSize, list), 3);
    EXPECT_EQ(values(), (std::vector<int64_t>{1, 9, 3}));
    const Native onDead[] = {listIteratorHasNext, listIteratorNext, listIteratorHasPrevious,
                             listIteratorSet, listIteratorGet};
    // All of these get an int argument so that one loop serves them, though only the setter has a
    // value to store. A dead node must be noticed before anything else is done.
    for (Native n : onDead) {
        EXPECT_EQ(run(n, it, {&intCell(0)}), INVALID);
    }
    EXPECT_EQ(run(listRemove, list, {&it}), INVALID);
    EXPECT_EQ(run(listInsert, list, {&it, &intCell(0)}), INVALID);
    EXPECT_EQ(values(), (std::vector<int64_t>{1, 9, 3}));
    EXPECT_EQ(got(other), "3");
    // Removing the neighbouring node left this iterator alive, and setting through it writes into
    // the list's own node, as the walk on the next line shows.
    EXPECT_EQ(run(listIteratorSet, other, {&intCell(33)}), "");
    EXPECT_EQ(values(), (std::vector<int64_t>{1, 9, 33}));

    // Insert at the head makes a new head; removing the head makes its next the head.
    vm::Value front;
    iterator(front, list);
    // The iterator keeps standing on 1 after the insert puts 0 before it. The remove below
    // therefore takes out the second element, turning 0, 1, 9, 33 into 0, 9, 33.
    EXPECT_EQ(intResult(listInsert, list, {&front, &intCell(0)}), 4);
    EXPECT_EQ(values(), (std::vector<int64_t>{0, 1, 9, 33}));
    EXPECT_EQ(run(listRemove, list, {&front}), "");
    EXPECT_EQ(values(), (std::vector<int64_t>{0, 9, 33}));
    r.clear();
    it.clear();
    other.clear();
    front.clear();
}

// Polls and clear while iterators stand on the nodes they take: the iterators
// raise, the list stays usable, and the node of a poll goes when its iterator is
// finalised.
TEST_F(ListNatives, PollAndClearUnderIterators) {
    add({1, 2, 3});
    vm::Value it;
    iterator(it, list);
    // A raw pointer kept to inspect the node after the poll. It stays valid only while the
    // iterator holds its reference, so it must not be read once the iterator is cleared.
    ListNode* head = peer<ListIterator>(it, ITERATOR_PEER_FIELD)->node;
    // One reference belongs to the list and one to the iterator. The poll gives up the list's,
    // which leaves 1.
    EXPECT_EQ(head->refs, 2);
    vm::Value r;
    call(listPollHead, list, {}, r);
    EXPECT_EQ(r.rawInt(), 1);
    EXPECT_EQ(head->refs, 1);
    EXPECT_EQ(head->alive, 0);
    EXPECT_TRUE(head->value.isNull()) << "a dead node's cell is emptied";
    EXPECT_EQ(got(it), INVALID);
    // The dead head plays no part any more: of 2, 3 the last goes, and 2 alone remains.
    call(listPollLast, list, {}, r);
    EXPECT_EQ(r.rawInt(), 3);
    EXPECT_EQ(values(), std::vector<int64_t>{2});
    it.clear();  // finalises the iterator, which frees the dead node

    vm::Value on;
    // This iterator stands on 2, so the clear has a held node to kill, not just free ones.
    iterator(on, list);
    EXPECT_EQ(run(listClear, list), "");
    EXPECT_EQ(intResult(containerSize, list), 0);
    EXPECT_EQ(got(on), INVALID);
    vm::Value fresh;
    // An iterator made after the clear starts at the end of the emptied list; the append that
    // follows shows the marker's links were reset properly.
    iterator(fresh, list);
    EXPECT_FALSE(flag(listIteratorHasNext, fresh));
    add({4});
    EXPECT_EQ(values(), std::vector<int64_t>{4});
    r.clear();
    on.clear();
    fresh.clear();
}

// An iterator argument of another list or another class raises
// /InvalidIteratorException, null raises /NullPointerException; nothing changes.
TEST_F(ListNatives, ForeignIteratorsAreRefused) {
    add({1, 2});
    vm::Value otherList;
    makeList(otherList);
    // The foreign list gets an element so that its iterator stands on a live node. The refusal
    // must then come from the wrong owner, not from a dead or end position.
    ASSERT_EQ(run(listAdd, otherList, {&intCell(7)}), "");
    vm::Value foreign;
    iterator(foreign, otherList);
    vm::Value map;
    makeMap(map);
    vm::Value mapIt;
    call(mapIterator, map, {}, mapIt);
    ASSERT_EQ(takeRaised(), "");
    struct Case {
        const char* name;
        vm::Value* arg;
        const char* raised;
    } const cases[] = {
        {"another list's", &foreign, INVALID},
        {"a map's", &mapIt, INVALID},
        {"a list", &otherList, INVALID},
        {"an int", &intCell(0), INVALID},
        {"null", &nullCell(), "/NullPointerException"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Insert and remove must refuse the argument with the same exception, before any node is
        // linked or unlinked.
        EXPECT_EQ(run(listInsert, list, {c.arg, &intCell(5)}), c.raised);
        EXPECT_EQ(run(listRemove, list, {c.arg}), c.raised);
        EXPECT_EQ(values(), (std::vector<int64_t>{1, 2}));
    }
    // The refused calls must also leave the other list's iterator where it was.
    EXPECT_EQ(got(foreign), "7");
    foreign.clear();
    otherList.clear();
    mapIt.clear();
    map.clear();
}

TEST_F(ListNatives, NativesWithoutPeerRaiseNullPointer) {
    add({1});
    vm::Value it;
    iterator(it, list);
    EXPECT_EQ(run(listFinalize, list), "");
    // The second finalise finds no peer and does nothing, so running it twice neither raises nor
    // frees twice.
    EXPECT_EQ(run(listFinalize, list), "");
    // Asking for the size is the exception among the list natives used here: without a peer it
    // answers 0 instead of raising.
    EXPECT_EQ(intResult(containerSize, list), 0);
    const Native natives[] = {listAdd, listClear, listIterator, listPollHead, listPollLast};
    for (Native n : natives) {
        EXPECT_EQ(run(n, list, {&intCell(1)}), "/NullPointerException");
    }
    EXPECT_EQ(run(listRemove, list, {&it}), "/NullPointerException");
    // The iterator's list has no peer now: its natives raise too, and its own
    // finaliser frees the node the list left dead.
    EXPECT_EQ(got(it), "/NullPointerException");
    // The first call drops the iterator's hold on the dead node, the second finds nothing left to
    // release.
    EXPECT_EQ(run(listIteratorFinalize, it), "");
    EXPECT_EQ(run(listIteratorFinalize, it), "");
    EXPECT_EQ(got(it), "/NullPointerException");
    it.clear();
}

// Random operations with several iterators against std::list: after each step
// the links, the count and every iterator's position agree with the model.
TEST_F(ListNatives, RandomOperationsWithIteratorsMatchAStdList) {
    // Values repeat, being drawn from 0 to 999 over thousands of steps, so each element also gets
    // an id that is never reused.
    struct Elem {
        int id;
        int32_t value;
    };
    struct ModelIterator {
        vm::Value object;
        // Keeps the old id after the node dies, so that the check at the end of each step can
        // still match it to the node the iterator holds.
        int node = -1;  // id, or -1 at the end
        bool dead = false;
    };
    // A fixed seed repeats the same sequence on each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(1424);
    std::list<Elem> model;
    std::vector<std::unique_ptr<ModelIterator>> its;
    int nextId = 0;
    // Maps node addresses to model ids. An address may come back after its node was freed; each
    // append or insert overwrites the entry, which keeps it current.
    std::map<ListNode*, int> ids;
    auto find = [&](int id) {
        auto p = model.begin();
        while (p != model.end() && p->id != id) {
            ++p;
        }
        return p;
    };
    auto idOfHead = [&]() {
        ListData* d = peer<ListData>(list, CONTAINER_PEER_FIELD);
        return d->head == &d->endMarker ? -1 : ids[d->head];
    };
    auto tailNode = [&]() { return peer<ListData>(list, CONTAINER_PEER_FIELD)->endMarker.prev; };
    // Several iterators may stand on one node, so all with this id are marked. Iterators at the
    // end carry -1, which is no element's id, and stay untouched.
    auto kill = [&](int id) {
        for (auto& m : its) {
            if (m->node == id) {
                m->dead = true;
            }
        }
    };
    for (int step = 0; step < 6000; ++step) {
        // Appends take three of the eleven outcomes so that the list tends to grow. An outcome
        // whose condition fails changes nothing, but the checks below still run.
        int op = static_cast<int>(rng() % 11);
        auto value = static_cast<int32_t>(rng() % 1000);
        ModelIterator* m = its.empty() ? nullptr : its[rng() % its.size()].get();
        if (op < 3) {
            EXPECT_EQ(intResult(listAdd, list, {&intCell(value)}),
                      static_cast<int64_t>(model.size() + 1));
            model.push_back({nextId, value});
            ids[tailNode()] = nextId++;
        } else if (op == 3 && its.size() < 6) {
            // Held by pointer so that the object stays at one address while the vector grows or
            // shrinks.
            auto made = std::make_unique<ModelIterator>();
            iterator(made->object, list);
            made->node = idOfHead();
            its.push_back(std::move(made));
        } else if (op == 4 && m != nullptr) {
            bool ok = !m->dead;
            EXPECT_EQ(run(listInsert, list, {&m->object, &intCell(value)}) == "", ok);
            if (ok) {
                // Inserting at the end position appends; only a dead iterator is refused.
                auto at = m->node < 0 ? model.end() : find(m->node);
                model.insert(at, {nextId, value});
                ListIterator* p = peer<ListIterator>(m->object, ITERATOR_PEER_FIELD);
                // The new node is found from the iterator's own place: the tail when it is at the
                // end, otherwise the node just before the one it stands on.
                ListNode* made = p->atEnd ? tailNode() : p->node->prev;
                ids[made] = nextId++;
            }
        } else if (op == 5 && m != nullptr) {
            bool ok = !m->dead && m->node >= 0;
            EXPECT_EQ(run(listRemove, list, {&m->object}) == "", ok);
            if (ok) {
                int id = m->node;
                model.erase(find(id));
                // Marks this iterator too, along with any others on the same node.
                kill(id);
            }
        } else if (op == 6 && m != nullptr) {
            vm::Value r;
            call(listIteratorNext, m->object, {}, r);
            std::string raised = takeRaised();
            if (m->dead) {
                EXPECT_EQ(raised, INVALID);
            } else if (m->node < 0) {
                EXPECT_EQ(raised, "/IllegalArgumentException|iterator already at end");
            } else {
                // The result is compared before the model moves, since next returns the element
                // being left; stepping off the last one gives -1.
                auto at = find(m->node);
                EXPECT_EQ(r.rawInt(), at->value);
                ++at;
                m->node = at == model.end() ? -1 : at->id;
            }
            r.clear();
        } else if (op == 7 && m != nullptr) {
            // Dead must be tested first: a dead iterator still carries an id, and looking that up
            // would yield the model's end.
            std::string expected = m->dead         ? INVALID
                                   : m->node < 0 ? "null"
                                                 : std::to_string(find(m->node)->value);
            EXPECT_EQ(got(m->object), expected);
            if (!m->dead) {
                EXPECT_EQ(flag(listIteratorHasPrevious, m->object),
                          m->node < 0 ? !model.empty() : m->node != model.front().id);
            }
        } else if (op == 8 && !model.empty()) {
            bool head = rng() % 2 == 0;
            vm::Value r;
            call(head ? listPollHead : listPollLast, list, {}, r);
            // A copy, because the pop destroys the element while its id is still needed to mark
            // the iterators.
            Elem e = head ? model.front() : model.back();
            EXPECT_EQ(r.rawInt(), e.value);
            head ? model.pop_front() : model.pop_back();
            kill(e.id);
            r.clear();
        } else if (op == 9 && m != nullptr) {
            m->object.clear();
            // From here on m points to a destroyed object, and the rest of the step reads only the
            // vector.
            its.erase(std::find_if(its.begin(), its.end(),
                                   [&](const auto& p) { return p.get() == m; }));
        } else if (op == 10 && rng() % 20 == 0) {
            EXPECT_EQ(run(listClear, list), "");
            // The ids come from the model, so the iterators are marked before it is emptied.
            for (const Elem& e : model) {
                kill(e.id);
            }
            model.clear();
        }
        std::vector<int64_t> expected;
        for (const Elem& e : model) {
            expected.push_back(e.value);
        }
        EXPECT_EQ(values(), expected);
        for (auto& mi : its) {
            ListIterator* p = peer<ListIterator>(mi->object, ITERATOR_PEER_FIELD);
            EXPECT_EQ(p->atEnd != 0, mi->node < 0);
            if (mi->node >= 0) {
                // Reading a dead node is valid because the iterator still holds a reference to it.
                // That also keeps its address from being reused, so the id lookup stays right.
                EXPECT_EQ(p->node->alive == 0, mi->dead);
                EXPECT_EQ(ids[p->node], mi->node);
            }
        }
        // Stops at the first bad step; later ones would only repeat the mismatch.
        if (HasFailure()) {
            FAIL() << "step " << step;
        }
    }
    for (auto& mi : its) {
        mi->object.clear();
    }
}

// Every node, peer and element goes: the heap's bytes in use come back to what
// they were once the list and its iterators are released, in either order.
TEST_F(ListNatives, ReleasingListAndIteratorsGivesEveryBlockBack) {
    // The first round warms the pools up; the other two are measured.
    for (int round : {0, 1, 2}) {
        // Only round 1 releases the list before its iterators; rounds 0 and 2 release the
        // iterators first.
        bool listFirst = round == 1;
        SCOPED_TRACE(round);
        uint64_t before = qostl::qoHeapBytesInUse();
        vm::Value l;
        makeList(l);
        vm::Value its[3];
        for (int i = 0; i < 5; ++i) {
            std::string text = "element text " + std::to_string(i);
            vm::Value element;
            ASSERT_TRUE(element.setString(ctx, text.data(), text.size()));
            ASSERT_EQ(run(listAdd, l, {&element}), "");
            element.clear();
        }
        for (vm::Value& it : its) {
            iterator(it, l);
        }
        vm::Value r;
        // Moves the middle iterator to the second element, which is then removed. The other two
        // share the first node, so the finalise below meets both a node already dead and one held
        // twice.
        call(listIteratorNext, its[1], {}, r);
        r.clear();
        ASSERT_EQ(run(listRemove, l, {&its[1]}), "");
        ASSERT_EQ(run(listFinalize, l), "") << "dies first, its nodes held by iterators";
        if (listFirst) {
            l.clear();
        }
        for (vm::Value& it : its) {
            it.clear();
        }
        l.clear();
        if (round != 0) {
            EXPECT_EQ(qostl::qoHeapBytesInUse(), before);
        }
    }
}

}  // namespace
