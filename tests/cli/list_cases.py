"""Prints the test classes of one test file, one name a line, for ctest to run each on its own.

Only classes with tests of their own are printed: a base class such as Case is not a test.
"""

import importlib.util
import os
import sys
import unittest

path = sys.argv[1]
sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
found = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
module = importlib.util.module_from_spec(found)
found.loader.exec_module(module)
loader = unittest.TestLoader()
for name in sorted(dir(module)):
    cls = getattr(module, name)
    if (isinstance(cls, type) and issubclass(cls, unittest.TestCase) and
            cls.__module__ == module.__name__ and loader.getTestCaseNames(cls)):
        print(name)
