// Containers with script code: object keys ordered by the key class's own
// comparison methods, comparison methods that throw or use their own map, and
// element finalisers that use the container that releases them.

#include <string>

#include "unit/runtime/harness.h"
#include "unit/runtime/programs.h"

namespace runtimetest {
namespace {

using Containers = RuntimeHarness;

// The container stubs and a Key class: field n; methods 0 less, 1 greater,
// 2 equal (by n), 3 less that throws when either key is 99, 4 less that first
// asks @theMap whether it holds the other key; probe classes whose finalisers
// add to @theList, @theVector or put into @theMap.
constexpr const char CONTAINER_PARTS[] = R"tasm(
; mk(n): a new Key with n.
mk:     growFrame 2
        newObject @keyCell
        assign local[1], r0
        enterObject local[1]
        assign member[0, 0], local[0]
        leaveObject
        assign r0, local[1]
        returnFromMethod
; newMap(greater, less, equal): a /Map given the three method indices as the
; image passes them, with the unused fourth on top.
newMap: growFrame 4
        newObject class[16]
        assign local[3], r0
        push local[0]
        push local[1]
        push local[2]
        push 0
        enterObject local[3]
        callMethod @mapNew, 0
        leaveObject
        assign r0, local[3]
        returnFromMethod
kLess:  growFrame 1
        loadField local[0], 0, 0
        compare member[0, 0], r0
        jumpIfLess @yes
        jump @no
kGreater:
        growFrame 1
        loadField local[0], 0, 0
        compare member[0, 0], r0
        jumpIfGreater @yes
        jump @no
kEqual: growFrame 1
        loadField local[0], 0, 0
        compare member[0, 0], r0
        jumpIfEqual @yes
        jump @no
kThrowLess:
        growFrame 2
        compare member[0, 0], 99
        jumpIfEqual @k99
        loadField local[0], 0, 0
        compare r0, 99
        jumpIfEqual @k99
        push local[0]
        callMethod method[0, 0], 1
        returnFromMethod
k99:    newObject class[28]
        assign local[1], r0
        enterObject local[1]
        push "no 99"
        callMethod @exMessage, 1
        leaveObject
        throwValue local[1]
kMapLess:
        growFrame 1
        enterObject @theMap
        push local[0]
        callMethod @mapContains, 1
        leaveObject
        push local[0]
        callMethod method[0, 0], 1
        returnFromMethod
; The probes' finalisers use the container in its static.
listProbeFin:
        growFrame 1
        enterObject @theList
        push "by finaliser"
        callMethod @listAdd, 1
        leaveObject
        returnFromMethod
mapProbeFin:
        growFrame 1
        enterObject @theMap
        push 7
        push "by finaliser"
        callMethod @mapPut, 2
        leaveObject
        returnFromMethod
vectorProbeFin:
        growFrame 1
        enterObject @theVector
        push "by finaliser"
        callMethod @vecAdd, 1
        leaveObject
        returnFromMethod
yes:    assign r0, true
        returnFromMethod
no:     assign r0, false
        returnFromMethod
)tasm";

// The order of Key's methods is part of the contract: newMap receives them as indices, so 0 is
// less, 1 greater, 2 equal, 3 throwLess and 4 mapLess, and both special variants forward to
// method[0, 0]. A method inserted before the end would silently shift every index that the tests
// push. Field n is the class's first field, which the code reads as member[0, 0]. A probe's
// finaliser is passed no container, so the three statics are the way it finds the one to use.
constexpr const char CONTAINER_RECORDS[] = R"tasm(
.constants
        classcell keyCell
        classcell listProbeCell
        classcell mapProbeCell
        classcell vectorProbeCell
        static theMap
        static theList
        static theVector
.end
.class Key cell=@keyCell path="/t/Key"
        method less "/bool@/t/Key/less(/t/Key)" @kLess
        method greater "/bool@/t/Key/greater(/t/Key)" @kGreater
        method equal "/bool@/t/Key/equal(/t/Key)" @kEqual
        method throwLess "/bool@/t/Key/throwLess(/t/Key)" @kThrowLess
        method mapLess "/bool@/t/Key/mapLess(/t/Key)" @kMapLess
        field n
.end
.class ListProbe cell=@listProbeCell path="/t/ListProbe" finalizer=@listProbeFin
.end
.class MapProbe cell=@mapProbeCell path="/t/MapProbe" finalizer=@mapProbeFin
.end
.class VectorProbe cell=@vectorProbeCell path="/t/VectorProbe" finalizer=@vectorProbeFin
.end
)tasm";

// Each stub gives the code a label for one native: the first number in native[...] is the class
// the function is registered under, the last its position in that class's table. The class numbers
// are those the programs pass to newObject: 13 for a vector, 14 for a list, 16 for a map.
// Iterators from mapIter have stubs under a class number of their own, 17, so the iterator is
// entered as an object itself before itHasNext or itValue is called.
constexpr const char CONTAINER_STUBS[] = R"tasm(
exMessage:  nativeStub native[28, 14, 5], "/Exception@/IllegalArgumentException/IllegalArgumentException(/String)"
vecNew:     nativeStub native[13, 14, 1], "/Vector/Vector()"
vecSize:    nativeStub native[13, 14, 0], "/Vector/size"
vecAdd:     nativeStub native[13, 14, 3], "/Vector/add"
vecGet:     nativeStub native[13, 14, 5], "/Vector/get"
vecRemove:  nativeStub native[13, 14, 6], "/Vector/remove(/int)"
vecClear:   nativeStub native[13, 14, 8], "/Vector/clear"
listNew:    nativeStub native[14, 14, 1], "/List/List"
listSize:   nativeStub native[14, 14, 0], "/List/size"
listAdd:    nativeStub native[14, 14, 2], "/List/add"
listRemove: nativeStub native[14, 14, 4], "/List/remove"
listClear:  nativeStub native[14, 14, 5], "/List/clear"
listIter:   nativeStub native[14, 14, 6], "/List/iterator"
listHead:   nativeStub native[14, 14, 8], "/List/pollHead"
mapNew:     nativeStub native[16, 14, 1], "/Map/Map"
mapSize:    nativeStub native[16, 14, 0], "/Map/size"
mapPut:     nativeStub native[16, 14, 2], "/Map/put"
mapGet:     nativeStub native[16, 14, 3], "/Map/get"
mapAsc:     nativeStub native[16, 14, 4], "/Map/findAsc"
mapDesc:    nativeStub native[16, 14, 5], "/Map/findDesc"
mapContains: nativeStub native[16, 14, 6], "/Map/containsKey"
mapRemove:  nativeStub native[16, 14, 7], "/Map/remove(K)"
mapClear:   nativeStub native[16, 14, 9], "/Map/clear"
mapIter:    nativeStub native[16, 14, 10], "/Map/iterator"
itHasNext:  nativeStub native[17, 14, 0], "/Map/Iterator/hasNext"
itNext:     nativeStub native[17, 14, 1], "/Map/Iterator/next"
itKey:      nativeStub native[17, 14, 3], "/Map/Iterator/getKey"
itValue:    nativeStub native[17, 14, 4], "/Map/Iterator/getValue"
)tasm";

// Builds the full source around a test's own code. That code comes first because it holds the
// program entry and opens the .code section, which CONTAINER_PARTS then continues without a
// section line of its own. CONTAINER_STUBS has none either, so it has to stay directly behind
// NATIVE_STUBS. Labels such as yes and no are jumped to from several functions, which makes them
// common to the whole source: a test has to choose names that the shared parts do not use.
std::string program(const std::string& code) {
    return code + CONTAINER_PARTS + CONTAINER_RECORDS + NATIVE_STUBS + CONTAINER_STUBS;
}

// Object keys order through the Key class's methods: put, get, the nearest-key
// searches and a walk in key order.
TEST_F(Containers, ObjectKeysUseTheKeyClassMethods) {
    // The map gets the plain methods: greater 1, less 0, equal 2. Each use of a key calls mk
    // again, so the key looked up is never the object that was stored, and a hit proves that the
    // map asked the equal method instead of comparing identities. The iterator is fetched while
    // the map is entered, but the walk enters the iterator. It reads itValue before the first
    // itNext, since a new iterator already stands on the lowest key.
    run(program(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 4
        push 1
        push 0
        push 2
        callMethod @newMap, 3
        assign local[1], r0
        enterObject local[1]
        push 20
        callMethod @mk, 1
        push r0
        push "twenty"
        callMethod @mapPut, 2
        push 10
        callMethod @mk, 1
        push r0
        push "ten"
        callMethod @mapPut, 2
        push 30
        callMethod @mk, 1
        push r0
        push "thirty"
        callMethod @mapPut, 2
        push 20
        callMethod @mk, 1
        push r0
        push "TWENTY"
        callMethod @mapPut, 2
        push r0
        callMethod @noteStub, 1
        push 20
        callMethod @mk, 1
        push r0
        callMethod @mapGet, 1
        push r0
        callMethod @noteStub, 1
        push 25
        callMethod @mk, 1
        push r0
        push false
        callMethod @mapAsc, 2
        push r0
        callMethod @noteStub, 1
        push 25
        callMethod @mk, 1
        push r0
        push false
        callMethod @mapDesc, 2
        push r0
        callMethod @noteStub, 1
        push 10
        callMethod @mk, 1
        push r0
        push true
        callMethod @mapDesc, 2
        push r0
        callMethod @noteStub, 1
        push 5
        callMethod @mk, 1
        push r0
        callMethod @mapContains, 1
        push r0
        callMethod @noteStub, 1
        callMethod @mapIter, 0
        assign local[2], r0
        leaveObject
        enterObject local[2]
walk:   callMethod @itHasNext, 0
        compare r0, true
        jumpIfNotEqual @done
        callMethod @itValue, 0
        push r0
        callMethod @noteStub, 1
        callMethod @itNext, 0
        jump @walk
done:   leaveObject
        assign r0, 7
        returnFromMethod
)tasm"),
        7);
    // The leading 3 is what the fourth put leaves in r0: keys 20, 10 and 30, with the second 20
    // replacing the value and adding no entry. From 25 the ascending search finds 30 and the
    // descending one finds 20. The descending search from 10 with true as its second argument
    // gives null, because the flag leaves out the equal key and nothing lies below it. Key 5 is
    // absent, and the walk yields 10, 20, 30 whatever the order of insertion.
    EXPECT_EQ(trace(), "3;TWENTY;thirty;TWENTY;null;false;ten;TWENTY;thirty;");
}

// A comparison method that throws ends the put with the map as it was; one that
// uses its own map raises "container in use by this thread" instead of waiting.
TEST_F(Containers, ComparisonsThatThrowOrUseTheirMapLeaveItUnchanged) {
    // The first map uses throwLess, which only forwards to less for 10 and 20, so both go in
    // outside the try. It tests both sides for 99, so it throws whichever key the map calls it on.
    // The second map uses mapLess, which looks in @theMap, so the static must be set before the
    // first put. That put meets an empty map and has no key to compare with. The second put has to
    // order 2 against 1, and the lookup then finds the map held by the very put that called it.
    run(program(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 4
        push 1
        push 3
        push 2
        callMethod @newMap, 3
        assign local[1], r0
        enterObject local[1]
        push 10
        callMethod @mk, 1
        push r0
        push "ten"
        callMethod @mapPut, 2
        push 20
        callMethod @mk, 1
        push r0
        push "twenty"
        callMethod @mapPut, 2
        leaveObject
        addCatchClause class[28], @thrown
        enterTry 0
        enterObject local[1]
        push 99
        callMethod @mk, 1
        push r0
        push "x"
        callMethod @mapPut, 2
        leaveObject
        leaveTry 0
        endFinally
        push "not thrown"
        callMethod @noteStub, 1
        jump @second
thrown: endFinally
        push exception
        callMethod @noteStub, 1
second: enterObject local[1]
        callMethod @mapSize, 0
        push r0
        callMethod @noteStub, 1
        push 20
        callMethod @mk, 1
        push r0
        callMethod @mapGet, 1
        push r0
        callMethod @noteStub, 1
        leaveObject

        push 1
        push 4
        push 2
        callMethod @newMap, 3
        assign @theMap, r0
        enterObject @theMap
        push 1
        callMethod @mk, 1
        push r0
        push "one"
        callMethod @mapPut, 2
        leaveObject
        addCatchClause class[28], @inUse
        enterTry 0
        enterObject @theMap
        push 2
        callMethod @mk, 1
        push r0
        push "two"
        callMethod @mapPut, 2
        leaveObject
        leaveTry 0
        endFinally
        push "no raise"
        callMethod @noteStub, 1
        jump @end
inUse:  endFinally
        push exception
        callMethod @noteStub, 1
end:    enterObject @theMap
        callMethod @mapSize, 0
        leaveObject
        push r0
        callMethod @noteStub, 1
        assign r0, 5
        returnFromMethod
)tasm"),
        5);
    // After the failed put of 99 the size is still 2 and key 20 still finds its value; a
    // half-finished insert would show 3 entries or lose one. The second map likewise stays at 1
    // entry. Neither "not thrown" nor "no raise" appears, so both exceptions travelled from the
    // comparison method through the native put to the handler in main.
    EXPECT_EQ(trace(),
              "/IllegalArgumentException|msg=no 99|code=null;2;twenty;"
              "/IllegalArgumentException|msg=container in use by this thread|code=null;1;");
}

// An element whose finaliser uses the container that releases it: the release
// comes after the container is unlocked and whole again, so the finaliser's add
// or put lands (a release under the lock would find the container in use, one
// during the change would corrupt it).
TEST_F(Containers, ElementFinalisersMayUseTheirContainer) {
    // Every size noted is 1, the text the finaliser added; without that addition each would be 0.
    // The second list round holds that text and a new probe, so listHead first takes the text off
    // and the fresh iterator stands on the probe. The iterator is set to null before the size is
    // read, so it cannot keep the probe alive. The map has int keys, so its three method indices
    // are just 0, and the finaliser puts key 7, apart from the keys 1 and 2 being removed. The
    // vector's get shows that the remaining element is the finaliser's text.
    run(program(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 4
        newObject class[14]
        assign @theList, r0
        enterObject @theList
        callMethod @listNew, 0
        newObject @listProbeCell
        push r0
        callMethod @listAdd, 1
        callMethod @listClear, 0
        callMethod @listSize, 0
        push r0
        callMethod @noteStub, 1
        newObject @listProbeCell
        push r0
        callMethod @listAdd, 1
        callMethod @listIter, 0
        assign local[1], r0
        callMethod @listHead, 0
        callMethod @listIter, 0
        assign local[1], r0
        push local[1]
        callMethod @listRemove, 1
        assign local[1], null
        callMethod @listSize, 0
        push r0
        callMethod @noteStub, 1
        leaveObject

        push 0
        push 0
        push 0
        callMethod @newMap, 3
        assign @theMap, r0
        enterObject @theMap
        push 1
        newObject @mapProbeCell
        push r0
        callMethod @mapPut, 2
        push 1
        callMethod @mapRemove, 1
        callMethod @mapSize, 0
        push r0
        callMethod @noteStub, 1
        push 2
        newObject @mapProbeCell
        push r0
        callMethod @mapPut, 2
        callMethod @mapClear, 0
        callMethod @mapSize, 0
        push r0
        callMethod @noteStub, 1
        leaveObject

        newObject class[13]
        assign @theVector, r0
        enterObject @theVector
        callMethod @vecNew, 0
        newObject @vectorProbeCell
        push r0
        callMethod @vecAdd, 1
        push 0
        callMethod @vecRemove, 1
        callMethod @vecSize, 0
        push r0
        callMethod @noteStub, 1
        push 0
        callMethod @vecGet, 1
        push r0
        callMethod @noteStub, 1
        newObject @vectorProbeCell
        push r0
        callMethod @vecAdd, 1
        callMethod @vecClear, 0
        callMethod @vecSize, 0
        push r0
        callMethod @noteStub, 1
        leaveObject
        assign r0, 3
        returnFromMethod
)tasm"),
        3);
    // List: clear, then the poll of that element and a remove through an
    // iterator; map: remove and clear; vector: remove and clear.
    EXPECT_EQ(trace(), "1;1;1;1;1;by finaliser;1;");
}

}  // namespace
}  // namespace runtimetest
