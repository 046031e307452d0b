// The module frame: docstring, the classes in a fixed order, load_checkpoint, version,
// and the one addition to nanobind's exception translation described below.
#include <nanobind/nanobind.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "bindings/bindings.hpp"

namespace nb = nanobind;

namespace {

// The Python exception that nanobind's default translation gives a C++ exception.
PyObject* python_exception_type(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::bad_alloc&) {
    return PyExc_MemoryError;
  } catch (const std::domain_error&) {
    return PyExc_ValueError;
  } catch (const std::invalid_argument&) {
    return PyExc_ValueError;
  } catch (const std::length_error&) {
    return PyExc_ValueError;
  } catch (const std::out_of_range&) {
    return PyExc_IndexError;
  } catch (const std::range_error&) {
    return PyExc_ValueError;
  } catch (const std::overflow_error&) {
    return PyExc_OverflowError;
  } catch (...) {
    return PyExc_RuntimeError;
  }
}

// Some messages quote bytes from the caller's input: the JSON parser's "last read: '…'"
// (a MessagePack file under a .json name, a multi-byte character cut at the error), or a
// model id or dtype that a MessagePack checkpoint carried unchecked. When those bytes are
// not UTF-8, nanobind's default translation cannot build the message and raises
// UnicodeDecodeError in place of the exception the failure stands for. This translator
// takes only such messages, keeps the default's choice of exception and shows the
// offending bytes as backslash escapes; every other exception goes on to the default.
void translate_undecodable_message(const std::exception_ptr& p, void*) {
  const char* message = nullptr;
  try {
    std::rethrow_exception(p);
  } catch (const nb::python_error&) {
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  }
  const std::size_t size = std::strlen(message);
  if (PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(size), "strict")) {
    Py_DECREF(text);
    std::rethrow_exception(p);
  }
  PyErr_Clear();
  PyObject* const type = python_exception_type(p);
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(size), "backslashreplace");
  if (text == nullptr) return;  // MemoryError is already set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace

NB_MODULE(skarvel_core_ext, m) {
  nb::register_exception_translator(translate_undecodable_message);
  m.attr("__doc__") = "Skarvel Core - High-performance routing engine";
  skarvel::bindings::register_records(m);
  skarvel::bindings::register_checkpoint(m);
  skarvel::bindings::register_engines(m);
  skarvel::bindings::register_loader(m);
  m.attr("__version__") = SKARVEL_VERSION;
}
