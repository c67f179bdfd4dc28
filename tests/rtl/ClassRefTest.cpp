// Class references: creation of the named class, raising with the dynamic type, and class
// relations across levels and across references of different bases.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "ovry/rtl/ClassRef.h"
#include "ovry/rtl/Component.h"
#include "ovry/rtl/Exception.h"

namespace ovry {
namespace {

// Root of the test hierarchy. It has no default constructor, so FSize shows that Create passed its
// argument on.
class TShape : public TObject {
public:
  explicit TShape(int32_t ASize) : FSize(ASize) {}
  virtual std::string Kind() const { return "shape"; }
  int32_t FSize;
};
class TSquare : public TShape {
public:
  using TShape::TShape;
  std::string Kind() const override { return "square"; }
};
class TColouredSquare : public TSquare {
public:
  using TSquare::TSquare;
  std::string Kind() const override { return "coloured square"; }
};
// A sibling of TSquare under TShape, used for the cases where two classes share a base but neither
// inherits from the other.
class TCircle : public TShape {
public:
  using TShape::TShape;
};
// The pure virtual method makes the class impossible to instantiate, while a class reference to it
// can still be taken.
class TAbstractShape : public TShape {
public:
  using TShape::TShape;
  virtual void Draw() = 0;
};

using TShapeClass = TClassRef<TShape, int32_t>;

class EShapeError : public EConvertError {
public:
  using EConvertError::EConvertError;
};

TEST(ClassRef, OneReferencePerClassThatCreatesThatClass) {
  // The variable has the base's reference type but stands for the most derived class, so the
  // checks below show which class Create really builds.
  const TShapeClass* squareClass = TShapeClass::Of<TColouredSquare>();
  // References are compared by address: asking twice for the same class must give the same object,
  // and another class a different one.
  EXPECT_EQ(squareClass, TShapeClass::Of<TColouredSquare>());
  EXPECT_NE(squareClass, TShapeClass::Of<TSquare>());
  EXPECT_EQ(squareClass->ClassName(), "TColouredSquare");

  std::unique_ptr<TShape> shape = squareClass->Create(7);
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(shape->Kind(), "coloured square");
  EXPECT_EQ(shape->FSize, 7);
  EXPECT_EQ(shape->ClassName(), "TColouredSquare");

  // Creating an abstract class gives null instead of raising, so callers must check the result.
  EXPECT_EQ(TShapeClass::Of<TAbstractShape>()->Create(1), nullptr);
}

TEST(ClassRef, RaiseThrowsTheReferencedClass) {
  const ExceptionClass* errorClass = ExceptionClass::Of<EShapeError>();
  try {
    errorClass->Raise("bent corner");
    FAIL() << "Raise returned";
  } catch (const Exception& E) {  // caught as the root, still an EShapeError
    // The handler catches by reference to the root, so this cast succeeds only if Raise threw the
    // full derived object and did not slice it to Exception.
    EXPECT_NE(dynamic_cast<const EShapeError*>(&E), nullptr);
    EXPECT_EQ(E.ClassName(), "EShapeError");
    EXPECT_EQ(E.Message(), "bent corner");
    EXPECT_TRUE(errorClass->IsInstance(&E));
    EXPECT_TRUE(ExceptionClass::Of<EConvertError>()->IsInstance(&E));
    // EListError is on another branch than EShapeError, whose line runs through EConvertError, so
    // sharing the root Exception is not enough.
    EXPECT_FALSE(ExceptionClass::Of<EListError>()->IsInstance(&E));
  }
  EXPECT_THROW(ExceptionClass::Of<EFOpenError>()->Raise("x"), EStreamError);
}

TEST(ClassRef, InheritsFromFollowsEveryLevelAndOnlyUpwards) {
  const auto* shape = TShapeClass::Of<TShape>();
  const auto* square = TShapeClass::Of<TSquare>();
  const auto* coloured = TShapeClass::Of<TColouredSquare>();
  const auto* circle = TShapeClass::Of<TCircle>();
  // A class counts as inheriting from itself.
  EXPECT_TRUE(coloured->InheritsFrom(coloured));
  EXPECT_TRUE(coloured->InheritsFrom(square));
  EXPECT_TRUE(coloured->InheritsFrom(shape));
  EXPECT_FALSE(square->InheritsFrom(coloured));
  EXPECT_FALSE(circle->InheritsFrom(square));
  // The cast gives the null a definite reference type; a null reference answers false and is not
  // dereferenced.
  EXPECT_FALSE(coloured->InheritsFrom(static_cast<const TShapeClass*>(nullptr)));

  // Across references with other bases and constructor arguments.
  using TObjectClass = TClassRef<TObject>;
  // TObjectClass creates without arguments, yet TShape can only be built from an int32_t. Taking
  // the reference still works, and the relation depends on the class alone, not on the base or
  // arguments of the reference type.
  EXPECT_TRUE(coloured->InheritsFrom(TObjectClass::Of<TShape>()));
  EXPECT_FALSE(coloured->InheritsFrom(TObjectClass::Of<TComponent>()));
  EXPECT_TRUE(ExceptionClass::Of<EFOpenError>()->InheritsFrom(ExceptionClass::Of<EStreamError>()));
  EXPECT_FALSE(ExceptionClass::Of<EStreamError>()->InheritsFrom(ExceptionClass::Of<EFOpenError>()));
}

TEST(ClassRef, IsInstanceLooksAtTheDynamicClass) {
  TColouredSquare coloured(1);
  TCircle circle(2);
  // The static type is TShape while the object is a TColouredSquare, so a check on the declared
  // type would wrongly answer false for TSquare below.
  const TShape& asShape = coloured;
  EXPECT_TRUE(TShapeClass::Of<TSquare>()->IsInstance(&asShape));
  EXPECT_TRUE(TShapeClass::Of<TShape>()->IsInstance(&circle));
  EXPECT_FALSE(TShapeClass::Of<TSquare>()->IsInstance(&circle));
  EXPECT_FALSE(TShapeClass::Of<TSquare>()->IsInstance(nullptr));
}

TEST(Exception, AssertRaisesAndMessagesOfAnyException) {
  EXPECT_NO_THROW(Assert(true, "fine"));
  try {
    Assert(false, "list not sorted");
    FAIL() << "Assert did not raise";
  } catch (const EAssertionFailed& E) {
    EXPECT_EQ(E.Message(), "list not sorted");
  }
  // An empty exception_ptr gives an empty text and is not rethrown. Library exceptions give their
  // Message, standard ones their what(), and a thrown value of another type, such as the int 17, a
  // fixed text.
  EXPECT_EQ(ExceptionMessage(nullptr), "");
  EXPECT_EQ(ExceptionMessage(std::make_exception_ptr(EListError("bad index"))), "bad index");
  EXPECT_EQ(ExceptionMessage(std::make_exception_ptr(std::runtime_error("std"))), "std");
  EXPECT_EQ(ExceptionMessage(std::make_exception_ptr(17)), "Unknown exception");
}

}  // namespace
}  // namespace ovry
