/*
 * Registers classes under path texts in a bare class list, then checks lookups by position and by
 * exact path. Registering appends a class and hands the list the reference its creator held, so a
 * test releases only references it added itself. Names and classes are separate state: clearing
 * the names leaves the classes in place, and the teardown releases whatever the list still holds.
 */
#include "vm/classlist.h"

#include <cstring>

#include "vm_test_support.h"

namespace {

using namespace vmtest;

class ClassListTest : public VmTest {
protected:
    // A class held by the list alone, as the machine's registration leaves it.
    Class* listed(const char* path) {
        Class* cls = newClass();
        const char* stored = list.registerClassPath(path, std::strlen(path), cls);
        EXPECT_NE(stored, nullptr);
        EXPECT_STREQ(stored, path);
        return cls;
    }

    void TearDown() override {
        // The classes go before the base teardown, because releasing one can free an object that
        // the fixture's collector counts.
        list.releaseAll();
        list.destroy();
        VmTest::TearDown();
    }

    ClassList list;
};

TEST_F(ClassListTest, PathsMapToPositionsInRegistrationOrder) {
    Class* a = listed("/Object");
    Class* b = listed("/List/Iterator");
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.positionByName("/Object", 7), 0);
    EXPECT_EQ(list.positionByName("/List/Iterator", 14), 1);
    EXPECT_EQ(list.findByName("/List/Iterator", 14), b);
    EXPECT_EQ(list.findByName("/List", 5), nullptr);
    // A lookup needs the whole path: six characters of the seven in "/Object" match nothing.
    EXPECT_EQ(list.positionByName("/Objec", 6), -1);
    EXPECT_EQ(list.at(0), a);
    EXPECT_EQ(list.at(2), nullptr);
}

TEST_F(ClassListTest, SecondRegistrationOfAPathNamesTheLaterClassAndKeepsTheText) {
    Class* first = newClass();
    Class* second = newClass();
    const char* text1 = list.registerClassPath("/Point", 6, first);
    const char* text2 = list.registerClassPath("/Point", 6, second);
    // This compares pointers, not characters, so both registrations must return the same stored
    // text.
    EXPECT_EQ(text1, text2);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.findByName("/Point", 6), second);
    EXPECT_EQ(list.positionByName("/Point", 6), 1);
}

TEST_F(ClassListTest, PathTextsOutliveTheNameMap) {
    Class* cls = newClass();
    const char* text = list.registerClassPath("/Map/Iterator", 13, cls);
    list.clearNames();
    EXPECT_EQ(list.nameCount(), 0u);
    EXPECT_EQ(list.findByName("/Map/Iterator", 13), nullptr);
    // The class keeps pointing at valid text until the list itself goes.
    EXPECT_STREQ(text, "/Map/Iterator");
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(ClassListTest, ReleaseAllDropsOneReferenceOfEachLastFirst) {
    Class* kept = listed("/Kept");
    addRef(kept);
    listed("/Dropped");
    uint64_t before = collector.objectCount();
    list.releaseAll();
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(collector.objectCount(), before - 1);
    // The count went from 1 to 2 with addRef, and the list gave back one.
    EXPECT_EQ(kept->refCount(), 1);
    releaseRef(kept);
}

}  // namespace
