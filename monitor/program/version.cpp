// The monitor's version record, read from the executable file by the
// monitor itself (its version line) without running anything: the product
// name in program text (GB18030) and the file version.
namespace {

// "used" keeps the record although nothing names it; the section name is
// the mark a reader looks for in the file.
__attribute__((section(".zelmor_version"), used)) constexpr char kVersionRecord[] =
    "ProductName=Morvantel\xb7\xfe\xce\xf1\xc6\xf7\xbc\xe0\xb2\xe2\xcf\xb5\xcd\xb3"  // "Morvantel服务器监测系统"
    "\0FileVersion=1.1.1.0";

}  // namespace
