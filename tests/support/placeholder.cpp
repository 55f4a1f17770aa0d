// Keeps the support library non-empty before any support code exists.
namespace tw_test_support_placeholder { int unused = 0; }
