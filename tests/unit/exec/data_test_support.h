#pragma once
// Shared fixture of the data-instruction tests (pushes, casts, member and
// element operations): the linked-program fixture with arrays made in
// registers.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exec/interpreter.h"
#include "linked_program_test.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/tryframe.h"

namespace datatest {

class DataTest : public programtest::LinkedProgramTest {
protected:
    // A new array of n elements of the type, held by register i.
    vm::Array* arrayInRegister(int i, uint8_t typeCode, int64_t n) {
        vm::Array* array = machine.newArray();
        EXPECT_NE(array, nullptr);
        if (array == nullptr) {
            return nullptr;
        }
        EXPECT_TRUE(array->initWithCount(ctx, typeCode, n));
        r(i).setObject(array);
        vm::releaseRef(array);
        return array;
    }
};

// A class with an instance variable of each kind the tests use and one static,
// whose loaded class object sits in the image cell @boxCell.
inline const char* const BOX_CLASS = R"tasm(
.constants
        classcell boxCell
        static total int[23]
.end
.class Box cell=@boxCell path="/t/Box"
        field a "/int@/t/Box/a"
        field b "/int@/t/Box/b"
        static total "/int@/t/Box/total" @total
.end
)tasm";

}  // namespace datatest
