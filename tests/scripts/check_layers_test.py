#!/usr/bin/env python3
"""scripts/check-layers against a small planted tree: clean, it passes; each planted crossing fails at its file:line."""
import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, '..', '..', 'scripts', 'check-layers')


class Symlink(str):
    """A planted symlink to the path it holds."""


def load_script():
    loader = importlib.machinery.SourceFileLoader('check_layers', SCRIPT)
    spec = importlib.util.spec_from_loader('check_layers', loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


# One folder per target, the way the repository is laid out, and a few includes that follow every arrow.
CLEAN_TREE = {
    'lib/misc/CMakeLists.txt': '',
    'lib/misc/mem.h': '#pragma once\n',
    'lib/string/CMakeLists.txt': '',
    'lib/string/str.h': '#pragma once\n#include "lib/misc/mem.h"\n',
    'platform/system/CMakeLists.txt': '',
    'platform/system/file_io.h': '#pragma once\n',
    'platform/text/CMakeLists.txt': 'add_library(platform_text STATIC text.cpp)\n',
    'platform/text/text.h': '#pragma once\n',
    'platform/amqp/CMakeLists.txt': '',
    'platform/amqp/amqp.h': '#pragma once\n',
    'platform/amqp/internal/codec.h': '#pragma once\n',
    'platform/amqp/api.cpp': '#include "platform/amqp/amqp.h"\n#include "platform/amqp/internal/codec.h"\n',
    'platform/report/CMakeLists.txt': 'add_library(platform_report STATIC engine.cpp)\n'
                                      'target_link_libraries(platform_report PUBLIC platform_text Qt6::Gui)\n',
    'platform/report/report.h': '#pragma once\n#include "platform/text/text.h"\n',
    'platform/report/internal/engine.h': '#pragma once\n#include "platform/system/file_io.h"\n'
                                         'namespace platform::report::internal {\n'
                                         '}  // namespace platform::report::internal\n',
    'platform/report/engine.cpp': '#include "platform/report/internal/engine.h"\n',
    'platform/report/export/CMakeLists.txt': '',
    'platform/report/export/grid.cpp': '#include "platform/report/report.h"\n#include "platform/report/internal/engine.h"\n',
    'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                 'target_link_libraries(print_core PUBLIC platform_report)\n',
    'print/core/records.h': '#pragma once\n#include "platform/report/report.h"\n',
    'print/core/internal/cipher.h': '#pragma once\n',
    'print/core/records.cpp': '#include "print/core/records.h"\n#include "print/core/internal/cipher.h"\n',
    'print/core/testing/doubles.h': '#pragma once\n#include "print/core/internal/cipher.h"\n',
    'print/core/layout/page.h': '#pragma once\n#include "print/core/records.h"\n',
    'print/windows/CMakeLists.txt': 'configure_file(version.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated_version.h)\n'
                                    'add_library(print_windows STATIC frm.cpp)\n'
                                    'target_link_libraries(print_windows PRIVATE print_core "$<LINK_ONLY:${QT_LIBS}>")\n',
    'print/windows/version.h.in': '#pragma once\n#include "platform/text/text.h"\n',
    'print/windows/frm.h': '#pragma once\n',
    'print/windows/frm.cpp': '#include "print/windows/frm.h"\n#include "print/core/records.h"\n'
                             '#include <vector>\n#include <QtWidgets/QDialog>\n#include "generated_version.h"\n'
                             '#include <print/core/records.h>\n#include "print/windows/../core/records.h"\n',
    'print/printfile/CMakeLists.txt': '',
    'print/printfile/fields.inc': '#include "print/core/records.h"\n',
    'apps/zova/lib/CMakeLists.txt': '',
    'apps/zova/lib/zova.cpp': '#include "lib/misc/mem.h"\n#include "platform/amqp/amqp.h"\n',
    'installer/bootstrapper/script/CMakeLists.txt': 'add_library(bootstrapper_script STATIC api.cpp)\n',
    'installer/bootstrapper/script/host.h': '#pragma once\n',
    'installer/bootstrapper/script/api.cpp': '#include "installer/bootstrapper/commands/cmd.h"\n',
    'installer/bootstrapper/commands/CMakeLists.txt': '',
    'installer/bootstrapper/commands/cmd.h': '#pragma once\n#include "installer/bootstrapper/script/host.h"\n',
    'installer/bootstrapper/foundation/CMakeLists.txt': '',
    'installer/bootstrapper/foundation/values/text.h': '#pragma once\n',
    'installer/bootstrapper/foundation/messages/error.h': '#pragma once\n'
                                                          '#include "installer/bootstrapper/foundation/values/text.h"\n',
    'installer/bootstrapper/foundation/system/log.h': '#pragma once\n',
    'installer/bootstrapper/foundation/system/log.cpp': '#include "installer/bootstrapper/foundation/system/log.h"\n'
                                                        '#include "installer/bootstrapper/foundation/messages/error.h"\n'
                                                        '#include "installer/bootstrapper/foundation/values/text.h"\n',
    'installer/bootstrapper/commands/run.cpp': '#include "installer/bootstrapper/foundation/system/log.h"\n',
    'platform/amqp/methods.def': '#include "platform/amqp/amqp.h"\n',
    'platform/report/testing/recording.h': '#pragma once\n#include "platform/report/report.h"\n',
    'print/core/testing/jobs.h': '#pragma once\n#include "platform/report/testing/recording.h"\n',
    'tests/support/broker.h': '#pragma once\n#include "lib/misc/mem.h"\n',
    'tests/print/core/jobs_test.cpp': '#include "print/core/testing/jobs.h"\n#include "platform/report/testing/recording.h"\n',
    'tests/platform/report/engine_test.cpp': '#include "platform/report/internal/engine.h"\n'
                                             '#include "tests/support/broker.h"\n',
    'tests/apps/zova/lib/peer.h': '#pragma once\n#include "platform/amqp/internal/codec.h"\n',
    'bench/support/bench_support.h': '#pragma once\n',
    'bench/CMakeLists.txt': 'add_benchmark(bench_codec SOURCES bench_codec.cpp LIBS print_core test_support)\n',
    'tests/support/CMakeLists.txt': 'add_library(test_support STATIC)\n',
    'tests/print/core/CMakeLists.txt': 'add_test_suite(core_test SOURCES jobs_test.cpp LIBS print_core test_support)\n',
    'CMakeLists.txt': 'find_package(Qt6 REQUIRED COMPONENTS Widgets)\nset(QT_LIBS Qt6::Widgets ${Qt6Widgets_LIBRARIES})\n'
                      'include_directories(${PROJECT_SOURCE_DIR})\n',
    'bench/bench_codec.cpp': '#include "platform/amqp/internal/codec.h"\n#include "bench/support/bench_support.h"\n'
                             '#include "tests/support/broker.h"\n#include "print/core/records.h"\n'
                             '#include "print/core/testing/jobs.h"\n',
}

# The script's own tables, replaced by ones that fit the planted tree.
TABLES = {
    'PLATFORM_USES': {'platform/system': [], 'platform/text': [], 'platform/amqp': [],
                      'platform/report': ['platform/system', 'platform/text']},
    'INTERNAL_USERS': {('bench/bench_codec.cpp', 'platform/amqp'), ('tests/apps/zova/lib/peer.h', 'platform/amqp')},
    'CIRCLE_EXCEPTIONS': {('installer/bootstrapper/script', 'installer/bootstrapper/commands')},
    'FOLDER_ORDER': {'installer/bootstrapper/foundation': ['values', 'messages', 'system']},
}

# (what is planted, files added to the clean tree, the problem expected at file:line)
CROSSINGS = [
    ('include not rooted', {'print/windows/frm2.cpp': '\n#include "frm.h"\n'},
     'print/windows/frm2.cpp:2: include "frm.h" is not rooted'),
    ('include not rooted in a benchmark', {'bench/bench_two.cpp': '#include "support/bench_support.h"\n'},
     'bench/bench_two.cpp:1: include "support/bench_support.h" is not rooted'),
    ('deliverable uses another', {'locator/CMakeLists.txt': '', 'locator/link.cpp': '#include "print/core/records.h"\n'},
     'locator/link.cpp:1: include "print/core/records.h" crosses the layers (locator may not use print)'),
    ('deliverable other than the shared libraries uses lib', {'print/core/x.cpp': '\n\n#include "lib/misc/mem.h"\n'},
     'print/core/x.cpp:3: include "lib/misc/mem.h" crosses the layers (print may not use lib)'),
    ('lib uses platform', {'lib/misc/m.cpp': '#include "platform/text/text.h"\n'},
     'lib/misc/m.cpp:1: include "platform/text/text.h" crosses the layers (lib may not use platform/text)'),
    ('platform arrow not in the list', {'platform/text/t.cpp': '#include "platform/system/file_io.h"\n'},
     'platform/text/t.cpp:1: include "platform/system/file_io.h" crosses the layers'),
    ('platform layer missing from the list', {'platform/mail/CMakeLists.txt': '',
                                              'platform/mail/smtp.cpp': '#include "platform/text/text.h"\n'},
     'platform/mail/smtp.cpp:1: include "platform/text/text.h" crosses the layers'),
    ('platform uses lib unnamed', {'platform/system/s.cpp': '#include "lib/misc/mem.h"\n'},
     'platform/system/s.cpp:1: include "lib/misc/mem.h" crosses the layers (platform/system may not use lib)'),
    ('platform uses a deliverable', {'platform/report/r.cpp': '#include "print/core/records.h"\n'},
     'platform/report/r.cpp:1: include "print/core/records.h" crosses the layers'),
    ('product code uses test code', {'print/core/y.cpp': '#include "tests/support/broker.h"\n'},
     'print/core/y.cpp:1: include "tests/support/broker.h": only tests may include test code'),
    ('product code uses an input file of the tests', {'print/core/y.cpp': '#include "tests/fixtures/counters/symbols.h"\n',
                                                      'tests/fixtures/counters/symbols.h': '#pragma once\n'},
     'print/core/y.cpp:1: include "tests/fixtures/counters/symbols.h": only tests may include test code'),
    ('product code uses benchmark code', {'print/core/y.cpp': '#include "bench/support/bench_support.h"\n'},
     'print/core/y.cpp:1: include "bench/support/bench_support.h": only benchmarks may include benchmark code'),
    ('internal header of a platform layer from a deliverable',
     {'print/windows/w.cpp': '#include "platform/report/internal/engine.h"\n'},
     'print/windows/w.cpp:1: include "platform/report/internal/engine.h" is internal to platform/report'),
    ('internal header of a sub-folder from its sibling', {'print/windows/w.cpp': '#include "print/core/internal/cipher.h"\n'},
     'print/windows/w.cpp:1: include "print/core/internal/cipher.h" is internal to print/core'),
    ('internal header from the tests of another folder',
     {'tests/print/core/records_test.cpp': '#include "platform/report/internal/engine.h"\n'},
     'tests/print/core/records_test.cpp:1: include "platform/report/internal/engine.h" is internal to platform/report'),
    ('internal header from a benchmark', {'bench/bench_report.cpp': '#include "platform/report/internal/engine.h"\n'},
     'bench/bench_report.cpp:1: include "platform/report/internal/engine.h" is internal to platform/report'),
    ('internal header of a platform layer from the shared library', {'apps/zova/lib/conn.cpp': '#include "platform/amqp/internal/codec.h"\n'},
     'apps/zova/lib/conn.cpp:1: include "platform/amqp/internal/codec.h" is internal to platform/amqp'),
    ('circle between sub-folders', {'print/core/back.cpp': '#include "print/windows/frm.h"\n'},
     'print/core/back.cpp:1: include "print/windows/frm.h" lies on a circle between the folders print/core, '
     'print/windows (print/core -> print/windows)'),
    ('circle through a folder\'s internal header', {'print/core/internal/cipher.h': '#pragma once\n#include "print/windows/frm.h"\n'},
     'print/core/internal/cipher.h:2: include "print/windows/frm.h" lies on a circle'),
    ('circle through a folder below a target', {'print/core/testing/doubles.h': '#include "print/windows/frm.h"\n',
                                                'print/windows/frm.h': '#include "print/core/testing/doubles.h"\n'},
     'print/core/testing/doubles.h:1: include "print/windows/frm.h" lies on a circle'),
    # A sub-folder without a CMakeLists.txt of its own is a folder of its own.
    ('circle between a folder and its sub-folder', {'print/core/records.cpp': '#include "print/core/layout/page.h"\n'},
     'print/core/records.cpp:1: include "print/core/layout/page.h" lies on a circle between the folders print/core, '
     'print/core/layout (print/core -> print/core/layout)'),
    ('circle between sub-folders of a platform layer',
     {'platform/report/layout/page.h': '#pragma once\n#include "platform/report/export/sheet.h"\n',
      'platform/report/export/sheet.h': '#pragma once\n#include "platform/report/layout/page.h"\n'},
     'platform/report/export/sheet.h:2: include "platform/report/layout/page.h" lies on a circle between the folders '
     'platform/report/export, platform/report/layout'),
    ('circle between lib folders', {'lib/misc/growbuf.cpp': '#include "lib/string/str.h"\n'},
     'lib/misc/growbuf.cpp:1: include "lib/string/str.h" lies on a circle between the folders lib/misc, lib/string '
     '(lib/misc -> lib/string)'),
    ('circle through a lib folder\'s internal header',
     {'lib/misc/internal/block.h': '#pragma once\n#include "lib/string/str.h"\n',
      'lib/misc/mem.h': '#pragma once\n#include "lib/misc/internal/block.h"\n'},
     'lib/misc/internal/block.h:2: include "lib/string/str.h" lies on a circle between the folders lib/misc, lib/string'),
    # A folder split into ordered sub-folders: each uses only the ones before it, and nothing lies beside them.
    ('sub-folder uses one listed after it',
     {'installer/bootstrapper/foundation/values/text.cpp': '\n#include "installer/bootstrapper/foundation/system/log.h"\n'},
     'installer/bootstrapper/foundation/values/text.cpp:2: include "installer/bootstrapper/foundation/system/log.h" '
     'runs against the order of installer/bootstrapper/foundation (values may not use system)'),
    ('circle between ordered sub-folders',
     {'installer/bootstrapper/foundation/values/text.h': '#pragma once\n'
                                                         '#include "installer/bootstrapper/foundation/messages/error.h"\n'},
     'installer/bootstrapper/foundation/values/text.h:2: include "installer/bootstrapper/foundation/messages/error.h" '
     'lies on a circle between the folders installer/bootstrapper/foundation/messages, '
     'installer/bootstrapper/foundation/values'),
    ('source beside the ordered sub-folders',
     {'installer/bootstrapper/foundation/loose.cpp': '#include "installer/bootstrapper/foundation/values/text.h"\n'},
     'installer/bootstrapper/foundation/loose.cpp:1: include "installer/bootstrapper/foundation/values/text.h": '
     'installer/bootstrapper/foundation keeps its sources in its sub-folders (values, messages, system), '
     'not in installer/bootstrapper/foundation/loose.cpp'),
    ('sub-folder missing from the order',
     {'installer/bootstrapper/foundation/extra/x.cpp': '#include "installer/bootstrapper/foundation/values/text.h"\n'},
     'installer/bootstrapper/foundation/extra/x.cpp:1: include "installer/bootstrapper/foundation/values/text.h": '
     'installer/bootstrapper/foundation keeps its sources in its sub-folders (values, messages, system), '
     'not in installer/bootstrapper/foundation/extra'),
    # An internal header's names live in the folder's own namespace followed by ::internal.
    ('internal header in its layer\'s namespace',
     {'platform/amqp/internal/codec.h': '#pragma once\n\nnamespace platform::amqp {\n}  // namespace platform::amqp\n'},
     'platform/amqp/internal/codec.h:3: namespace platform::amqp in a header of platform/amqp/internal: '
     'its names go in platform::amqp::internal'),
    ('internal header in a namespace of its own',
     {'print/core/internal/cipher.h': '#pragma once\nnamespace detail {\n}  // namespace detail\n'},
     'print/core/internal/cipher.h:2: namespace detail in a header of print/core/internal: '
     'its names go in print::core::internal'),
    # A header is read however its path is written and wherever it lies.
    ('crossing written with angle brackets', {'print/windows/a.cpp': '#include <installer/bootstrapper/script/host.h>\n'},
     'print/windows/a.cpp:1: include <installer/bootstrapper/script/host.h> crosses the layers '
     '(print may not use installer/bootstrapper)'),
    ('crossing hidden behind ..', {'print/windows/b.cpp': '\n#include "print/../installer/bootstrapper/script/host.h"\n'},
     'print/windows/b.cpp:2: include "print/../installer/bootstrapper/script/host.h" '
     '(installer/bootstrapper/script/host.h) crosses the layers (print may not use installer/bootstrapper)'),
    ('internal header reached through ..', {'print/windows/c.cpp': '#include "print/core/../../platform/report/internal/engine.h"\n'},
     'print/windows/c.cpp:1: include "print/core/../../platform/report/internal/engine.h" '
     '(platform/report/internal/engine.h) is internal to platform/report'),
    ('crossing inside a .def file', {'platform/amqp/methods.def': '#include "print/core/records.h"\n'},
     'platform/amqp/methods.def:1: include "print/core/records.h" crosses the layers (platform/amqp may not use print)'),
    ('crossing inside a .inc file', {'print/printfile/fields.inc': '\n#include "locator/link.h"\n',
                                     'locator/CMakeLists.txt': '', 'locator/link.h': '#pragma once\n'},
     'print/printfile/fields.inc:2: include "locator/link.h" crosses the layers (print may not use locator)'),
    # A folder the check does not know is refused, whichever side of the include it is on.
    ('header in a folder the check does not know', {'installer/tools/t.h': '#pragma once\n',
                                                    'print/windows/d.cpp': '#include "installer/tools/t.h"\n'},
     'print/windows/d.cpp:1: include "installer/tools/t.h" is in installer/tools, a folder the check does not know'),
    ('header directly in platform/', {'platform/p.h': '#pragma once\n',
                                      'print/windows/d.cpp': '#include "platform/p.h"\n'},
     'print/windows/d.cpp:1: include "platform/p.h" is in platform, a folder the check does not know'),
    ('listed folder used from a folder the check does not know', {'installer/tools/t.cpp': '#include "print/core/records.h"\n'},
     'installer/tools/t.cpp:1: include "print/core/records.h" from installer/tools, a folder the check does not know'),
    ('test mirroring a folder the check does not know', {'tests/installer/tools/t_test.cpp': '#include "print/core/records.h"\n'},
     'tests/installer/tools/t_test.cpp:1: include "print/core/records.h" from tests/installer/tools, '
     'a folder the check does not know'),
    # Test doubles are for tests and benchmarks.
    ('product code uses a test double of its own folder', {'print/core/jobs.cpp': '#include "print/core/testing/jobs.h"\n'},
     'print/core/jobs.cpp:1: include "print/core/testing/jobs.h": only tests and benchmarks may include test doubles'),
    ('product code uses a test double of a platform layer',
     {'print/windows/e.cpp': '\n#include <platform/report/testing/recording.h>\n'},
     'print/windows/e.cpp:2: include <platform/report/testing/recording.h>: '
     'only tests and benchmarks may include test doubles'),
    ('platform layer uses its own test double', {'platform/report/engine.cpp': '#include "platform/report/testing/recording.h"\n'},
     'platform/report/engine.cpp:1: include "platform/report/testing/recording.h": '
     'only tests and benchmarks may include test doubles'),
    # The build is read as well: link lines, generated headers, include folders, and whatever leads elsewhere.
    ('link-only crossing in a link line',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'target_link_libraries(print_core PUBLIC\n  platform_report bootstrapper_script)\n'},
     'print/core/CMakeLists.txt:2: link of print_core to bootstrapper_script (installer/bootstrapper/script) '
     'crosses the layers (print may not use installer/bootstrapper)'),
    ('link-only crossing through a helper\'s LIBS',
     {'tests/print/core/CMakeLists.txt': '# the suites of print/core\n'
                                         'add_test_suite(core_test SOURCES jobs_test.cpp\n'
                                         '  LIBS print_core bootstrapper_script LABELS unit)\n'},
     'tests/print/core/CMakeLists.txt:2: link of core_test to bootstrapper_script (installer/bootstrapper/script) '
     'crosses the layers (print may not use installer/bootstrapper)'),
    ('link-only crossing behind a variable and a generator expression',
     {'locator/CMakeLists.txt': 'set(REPORT_LIBS print_core)\nadd_executable(bremsa main.cpp)\n'
                                'target_link_libraries(bremsa PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${REPORT_LIBS}>")\n'},
     'locator/CMakeLists.txt:3: link of bremsa to print_core (print/core) crosses the layers '
     '(locator may not use print)'),
    ('link-only circle between sub-folders',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'target_link_libraries(print_core PRIVATE print_windows)\n'},
     'print/core/CMakeLists.txt:2: link of print_core to print_windows (print/windows) lies on a circle between '
     'the folders print/core, print/windows'),
    ('link-only circle through a target kept in ordered sub-folders',
     {'installer/bootstrapper/commands/CMakeLists.txt': 'add_library(bootstrapper_commands STATIC run.cpp)\n',
      'installer/bootstrapper/foundation/CMakeLists.txt': 'add_library(bootstrapper_foundation STATIC system/log.cpp)\n'
                                                          'target_link_libraries(bootstrapper_foundation\n'
                                                          '  PRIVATE bootstrapper_commands)\n'},
     'installer/bootstrapper/foundation/CMakeLists.txt:2: link of bootstrapper_foundation to bootstrapper_commands '
     '(installer/bootstrapper/commands) lies on a circle between the folders installer/bootstrapper/commands, '
     'installer/bootstrapper/foundation/'),
    ('product code links test code',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'target_link_libraries(print_core PRIVATE test_support)\n'},
     'print/core/CMakeLists.txt:2: link of print_core to test_support (tests/support): only tests may link test code'),
    ('link-only crossing set as a target property',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'set_property(TARGET print_core APPEND PROPERTY LINK_LIBRARIES bootstrapper_script)\n'},
     'print/core/CMakeLists.txt:2: link of print_core to bootstrapper_script (installer/bootstrapper/script) '
     'crosses the layers'),
    ('link-only crossing for a whole folder',
     {'locator/CMakeLists.txt': 'link_libraries(print_core)\nadd_executable(bremsa main.cpp)\n'},
     'locator/CMakeLists.txt:1: link of the folder to print_core (print/core) crosses the layers'),
    ('link-only crossing behind a variable set in the parent folder',
     {'print/CMakeLists.txt': 'set(SCRIPT_LIBS bootstrapper_script)\n',
      'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'list(APPEND SCRIPT_LIBS platform_text)\n'
                                   'target_link_libraries(print_core PRIVATE ${SCRIPT_LIBS})\n'},
     'print/core/CMakeLists.txt:3: link of print_core to bootstrapper_script (installer/bootstrapper/script) crosses '
     'the layers'),
    # A source file of another folder compiled into a target crosses like a link to that folder.
    ('source of another deliverable added to a target',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'target_sources(print_core PRIVATE ${PROJECT_SOURCE_DIR}/installer/bootstrapper/script/api.cpp)\n'},
     'print/core/CMakeLists.txt:2: source installer/bootstrapper/script/api.cpp of print_core crosses the layers'),
    ('source of another deliverable named by a relative path',
     {'locator/CMakeLists.txt': 'add_executable(bremsa main.cpp ../print/core/records.cpp)\n'},
     'locator/CMakeLists.txt:1: source print/core/records.cpp of bremsa crosses the layers (locator may not use print)'),
    ('objects of another deliverable\'s object library',
     {'installer/bootstrapper/script/CMakeLists.txt': 'add_library(script_objects OBJECT api.cpp)\n',
      'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp $<TARGET_OBJECTS:script_objects>)\n'},
     'print/core/CMakeLists.txt:1: link of print_core to script_objects (installer/bootstrapper/script) crosses the layers'),
    ('link item the check cannot expand',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'target_link_libraries(print_core PRIVATE ${MORE_LIBS})\n'},
     'print/core/CMakeLists.txt:2: link item ${MORE_LIBS} of print_core: the check cannot tell what it names'),
    ('helper that links without being known',
     {'cmake/helpers.cmake': 'function(add_tool name)\n  add_executable(${name} ${ARGN})\n'
                             '  target_link_libraries(${name} PRIVATE bootstrapper_script)\nendfunction()\n'},
     'cmake/helpers.cmake:3: add_tool() links targets: name its link arguments in LINK_HELPERS'),
    ('generated header of another deliverable',
     {'installer/bootstrapper/script/CMakeLists.txt':
      'add_library(bootstrapper_script STATIC api.cpp)\n'
      'configure_file(host_version.h.in ${CMAKE_CURRENT_BINARY_DIR}/host_version.h @ONLY)\n',
      'installer/bootstrapper/script/host_version.h.in': '#pragma once\n',
      'print/windows/g.cpp': '\n#include "host_version.h"\n'},
     'print/windows/g.cpp:2: include "host_version.h" (generated in installer/bootstrapper/script) crosses the layers '
     '(print may not use installer/bootstrapper)'),
    ('header written by another deliverable\'s CMake file',
     {'installer/bootstrapper/script/CMakeLists.txt': 'add_library(bootstrapper_script STATIC api.cpp)\n'
                                                      'file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/host_paths.h "")\n',
      'print/windows/g.cpp': '#include "host_paths.h"\n'},
     'print/windows/g.cpp:1: include "host_paths.h" (generated in installer/bootstrapper/script) crosses the layers'),
    ('header another deliverable generates at a path of the includer\'s folder',
     {'installer/bootstrapper/script/CMakeLists.txt': 'add_library(bootstrapper_script STATIC api.cpp)\n'
                                                      'configure_file(host.h.in ${CMAKE_BINARY_DIR}/print/core/host_version.h)\n',
      'installer/bootstrapper/script/host.h.in': '#pragma once\n',
      'print/core/g.cpp': '#include "print/core/host_version.h"\n'},
     'print/core/g.cpp:1: include "print/core/host_version.h" (generated in installer/bootstrapper/script) crosses '
     'the layers'),
    ('header template that crosses', {'print/windows/version.h.in': '#pragma once\n'
                                                                    '#include "installer/bootstrapper/script/host.h"\n'},
     'print/windows/version.h.in:2: include "installer/bootstrapper/script/host.h" crosses the layers '
     '(print may not use installer/bootstrapper)'),
    ('sibling\'s include folder reached as <log.h>',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'target_include_directories(print_core PRIVATE\n'
                                   '  ${PROJECT_SOURCE_DIR}/installer/bootstrapper/foundation/system)\n',
      'print/core/l.cpp': '#include <log.h>\n'},
     ('print/core/l.cpp:1: include <log.h> (installer/bootstrapper/foundation/system/log.h) crosses the layers '
      '(print may not use installer/bootstrapper)',
      'print/core/CMakeLists.txt:2: include folder ${PROJECT_SOURCE_DIR}/installer/bootstrapper/foundation/system '
      '(installer/bootstrapper/foundation/system): the repository root is the one include folder of our sources')),
    ('include folder given as a compiler flag',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'target_compile_options(print_core PRIVATE -I../../installer/bootstrapper/script)\n',
      'print/core/h.cpp': '#include "host.h"\n'},
     'print/core/h.cpp:1: include "host.h" (installer/bootstrapper/script/host.h) crosses the layers'),
    ('include folder set as a property of the folder',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'set_property(DIRECTORY APPEND PROPERTY INCLUDE_DIRECTORIES ../../installer)\n'},
     'print/core/CMakeLists.txt:2: include folder ../../installer (installer): the repository root is the one include '
     'folder'),
    ('include folder set as a property of a source file',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'set_source_files_properties(records.cpp PROPERTIES COMPILE_DEFINITIONS X=1\n'
                                   '  INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR};${PROJECT_SOURCE_DIR}/installer")\n'},
     'print/core/CMakeLists.txt:2: include folder ${PROJECT_SOURCE_DIR}/installer (installer): the repository root is '
     'the one include folder'),
    ('include folder given as a compiler flag and its own word in a quoted list of flags',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'string(APPEND CMAKE_CXX_FLAGS " -Wall -I ${PROJECT_SOURCE_DIR}/installer")\n'},
     'print/core/CMakeLists.txt:2: include folder ${PROJECT_SOURCE_DIR}/installer (installer): the repository root is '
     'the one include folder'),
    ('header of another deliverable forced into every source',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'target_compile_options(print_core PRIVATE -include\n'
                                   '  ${PROJECT_SOURCE_DIR}/installer/bootstrapper/script/host.h)\n'},
     'print/core/CMakeLists.txt:2: forced include installer/bootstrapper/script/host.h crosses the layers '
     '(print may not use installer/bootstrapper)'),
    ('header of another deliverable forced in as one flag',
     {'locator/CMakeLists.txt': 'add_compile_options("-include../print/core/records.h")\n'},
     'locator/CMakeLists.txt:1: forced include print/core/records.h crosses the layers (locator may not use print)'),
    ('symlinked folder', {'print/core/shared': Symlink('../../installer/bootstrapper/script'),
                          'print/core/s.cpp': '#include "print/core/shared/host.h"\n'},
     'print/core/s.cpp:1: include "print/core/shared/host.h" (reaches installer/bootstrapper/script/host.h) crosses '
     'the layers (print may not use installer/bootstrapper)'),
    ('symlinked folder that leads out of the tree', {'print/core/outside': Symlink(HERE),
                                                     'print/core/o.cpp': '#include "print/core/outside/check_layers_test.py"\n'},
     'print/core/o.cpp:1: include "print/core/outside/check_layers_test.py" leads out of the tree'),
    ('macro-built include', {'print/core/m.cpp': '#define HOST_HEADER "installer/bootstrapper/script/host.h"\n'
                                                '#include HOST_HEADER\n'},
     'print/core/m.cpp:2: include HOST_HEADER is built by a macro'),
    ('__has_include probe', {'print/core/p.cpp': '#if defined(X) || __has_include(<installer/bootstrapper/script/host.h>)\n'
                                                 '#endif\n'},
     'print/core/p.cpp:1: probe <installer/bootstrapper/script/host.h> crosses the layers '
     '(print may not use installer/bootstrapper)'),
    ('quoted include the check cannot resolve', {'print/core/u.cpp': '#include "nowhere.h"\n'},
     'print/core/u.cpp:1: include "nowhere.h" names no file of the tree and no header the build generates'),
    ('rooted include of no file', {'print/core/u.cpp': '#include "print/core/gone.h"\n'},
     'print/core/u.cpp:1: include "print/core/gone.h" names no file of the tree and no header the build generates'),
    ('include after a string and a character that hold comment openers',
     {'print/core/q.cpp': 'const char* s = "/*"; char c = \'"\'; int n = 1\'000;\n'
                          '#include "installer/bootstrapper/script/host.h"\n'},
     'print/core/q.cpp:2: include "installer/bootstrapper/script/host.h" crosses the layers'),
    # A backslash at the end of a line carries the directive on to the next line, wherever it stands.
    ('include carried on after its name', {'print/core/q.cpp': '\n#include \\\n  "installer/bootstrapper/script/host.h"\n'},
     'print/core/q.cpp:2: include "installer/bootstrapper/script/host.h" crosses the layers'),
    ('include carried on inside its name', {'print/core/q.cpp': '\n#inc\\\nlude "installer/bootstrapper/script/host.h"\n'},
     'print/core/q.cpp:2: include "installer/bootstrapper/script/host.h" crosses the layers'),
    ('include carried on after its #', {'print/core/q.cpp': '#\\\ninclude "installer/bootstrapper/script/host.h"\n'},
     'print/core/q.cpp:1: include "installer/bootstrapper/script/host.h" crosses the layers'),
    ('include written with the digraph %:', {'print/core/q.cpp': '%:include "installer/bootstrapper/script/host.h"\n'},
     'print/core/q.cpp:1: include "installer/bootstrapper/script/host.h" crosses the layers'),
    ('header unit imported', {'print/core/q.cpp': 'export import "installer/bootstrapper/script/host.h";\n'},
     'print/core/q.cpp:1: include "installer/bootstrapper/script/host.h" crosses the layers'),
    ('include in an inline-definitions file', {'print/core/records.inl': '#include "installer/bootstrapper/script/host.h"\n'},
     'print/core/records.inl:1: include "installer/bootstrapper/script/host.h" crosses the layers'),
    ('include in a module interface', {'print/core/records.cppm': '#include "installer/bootstrapper/script/host.h"\n'},
     'print/core/records.cppm:1: include "installer/bootstrapper/script/host.h" crosses the layers'),
    ('include after a comment on its own line', {'print/core/q.cpp': '/* a note */ #include "locator/l.h"\n',
                                                 'locator/l.h': '#pragma once\n'},
     'print/core/q.cpp:1: include "locator/l.h" crosses the layers (print may not use locator)'),
]

# (what, files added to the clean tree) that follow every arrow: ordinary code the check must pass.
NO_CROSSINGS = [
    ('a build folder inside the tree under a name of its own',
     {'out/CMakeCache.txt': '', 'out/CMakeFiles/3.25.1/CompilerIdCXX/CMakeCXXCompilerId.cpp':
      '#if defined(__has_include)\n#define has_include(x) __has_include(x)\n#endif\n',
      'out/print/core/layouts/order_layout.h': '#pragma once\n#include "platform/report/report.h"\n',
      'out/CMakeFiles/Makefile.cmake': 'target_link_libraries(print_core PRIVATE bootstrapper_script)\n'}),
    ('a string carried on over a line that starts with #include',
     {'print/core/q.cpp': 'const char* k = "a\\\n#include \\"nowhere.h\\"";\n'}),
    ('sources of a target kept in its sub-folders, and a test that compiles in its folder\'s sources',
     {'installer/bootstrapper/foundation/CMakeLists.txt':
      'add_library(bootstrapper_foundation STATIC values/text.cpp system/log.cpp)\n',
      'installer/bootstrapper/foundation/values/text.cpp': '#include "installer/bootstrapper/foundation/values/text.h"\n',
      'platform/report/CMakeLists.txt': 'add_library(platform_report STATIC engine.cpp export/grid.cpp)\n',
      'tests/print/core/CMakeLists.txt': 'add_test_suite(core_test SOURCES jobs_test.cpp\n'
                                         '  ${PROJECT_SOURCE_DIR}/print/core/records.cpp LIBS test_support)\n'}),
    ('a header of the folder forced in, and flags named in a message',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'target_compile_options(print_core PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/records.h)\n'
                                   'message(STATUS "give -I and -include a folder of the tree")\n'}),
    ('a header the folder writes into its build folder',
     {'print/windows/CMakeLists.txt': CLEAN_TREE['print/windows/CMakeLists.txt']
      + 'file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/build_info.h "#pragma once\\n")\n',
      'print/windows/b.cpp': '#include "build_info.h"\n'}),
    ('a header the folder generates named from the root',
     {'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                   'configure_file(v.h.in ${CMAKE_BINARY_DIR}/print/core/core_version.h)\n',
      'print/core/g.cpp': '#include "print/core/core_version.h"\n'}),
    ('an input file of the tests that looks like a header',
     {'tests/fixtures/counters/symbols.h': '#include "perfsym.h"\n#include "..\\inc\\counters.h"\n',
      'tests/print/core/symbols_test.cpp': '#include "tests/fixtures/counters/symbols.h"\n'}),
    ('a standard header unit imported and names that hold import',
     {'print/core/q.cpp': 'import <vector>;\nint imported = important(import_count);\n'}),
    # Each folder's CMake variables are its own: a sibling's variable or loop of the same name is not its.
    ('a variable of the same name in two deliverables',
     {'installer/bootstrapper/script/CMakeLists.txt': 'set(DEPS bootstrapper_script)\nadd_library(bootstrapper_script STATIC api.cpp)\n'
                                                      'add_executable(script_host host.cpp)\n'
                                                      'target_link_libraries(script_host PRIVATE ${DEPS})\n',
      'print/core/CMakeLists.txt': 'set(DEPS platform_report)\nadd_library(print_core STATIC records.cpp)\n'
                                   'target_link_libraries(print_core PUBLIC ${DEPS})\n'}),
    ('a loop variable of the same name in two deliverables',
     {'installer/bootstrapper/script/CMakeLists.txt': 'add_library(bootstrapper_script STATIC api.cpp)\n'
                                                      'foreach(lib bootstrapper_script)\nendforeach()\n',
      'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\nforeach(lib platform_report)\n'
                                   '  target_link_libraries(print_core PUBLIC ${lib})\nendforeach()\n'}),
    ('a list grown in a sub-folder from its parent\'s',
     {'print/CMakeLists.txt': 'set(PRINT_LIBS platform_report)\n',
      'print/core/CMakeLists.txt': 'list(APPEND PRINT_LIBS platform_text)\nset(PRINT_LIBS ${PRINT_LIBS} Qt6::Gui)\n'
                                   'add_library(print_core STATIC records.cpp)\n'
                                   'target_link_libraries(print_core PUBLIC ${PRINT_LIBS})\n'}),
]


class CheckLayers(unittest.TestCase):
    def run_on(self, files, tables=None):
        module = load_script()
        for name, value in {**TABLES, **(tables or {})}.items():
            setattr(module, name, value)
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                if isinstance(text, Symlink):
                    os.symlink(text, os.path.join(root, path))
                    continue
                with open(os.path.join(root, path), 'w', encoding='utf-8') as fh:
                    fh.write(text)
            return module.Checker(root).run()

    def test_clean_tree_passes(self):
        self.assertEqual(self.run_on(CLEAN_TREE), [])

    def test_each_crossing_fails_at_its_line(self):
        for what, planted, expected in CROSSINGS:
            with self.subTest(what):
                problems = self.run_on({**CLEAN_TREE, **planted})
                for one in expected if isinstance(expected, tuple) else (expected,):
                    self.assertTrue(any(p.startswith(one) for p in problems), (one, problems))

    def test_ordinary_code_passes(self):
        for what, planted in NO_CROSSINGS:
            with self.subTest(what):
                self.assertEqual(self.run_on({**CLEAN_TREE, **planted}), [])

    def test_includes_in_comments_and_raw_strings_are_no_crossings(self):
        planted = {
            'print/core/c.cpp': '/* kept from the old layout:\n#include "installer/bootstrapper/script/host.h"\n*/\n'
                                '// #include "locator/l.h"\n'
                                '#include "print/core/records.h"  /* #include "locator/l.h" */\n'
                                'const char* k = R"x(\n#include "installer/bootstrapper/script/host.h"\n)x";\n'
                                '// a comment carried on \\\n#include "installer/bootstrapper/script/host.h"\n',
            'print/core/CMakeLists.txt': 'add_library(print_core STATIC records.cpp)\n'
                                         '# target_link_libraries(print_core PRIVATE bootstrapper_script)\n'
                                         '#[[ target_link_libraries(print_core PRIVATE bootstrapper_script) ]]\n'
                                         'target_link_libraries(print_core PUBLIC platform_report) # bootstrapper_script\n',
        }
        self.assertEqual(self.run_on({**CLEAN_TREE, **planted}), [])

    def test_a_platform_circle_is_found_even_when_the_list_allows_it(self):
        uses = dict(TABLES['PLATFORM_USES'], **{'platform/system': ['platform/report']})
        problems = self.run_on({**CLEAN_TREE, 'platform/system/s.h': '#include "platform/report/report.h"\n'},
                               {'PLATFORM_USES': uses})
        self.assertTrue(any(p.startswith('platform/system/s.h:1: include "platform/report/report.h" lies on a circle')
                            for p in problems), problems)

    def test_a_circle_between_sub_folders_is_found_without_their_order(self):
        planted = {'installer/bootstrapper/foundation/values/text.h':
                   '#pragma once\n#include "installer/bootstrapper/foundation/system/log.h"\n'}
        problems = self.run_on({**CLEAN_TREE, **planted}, {'FOLDER_ORDER': {}})
        self.assertEqual(
            [p for p in problems if 'circle' in p and p.startswith('installer/bootstrapper/foundation/values/')],
            ['installer/bootstrapper/foundation/values/text.h:2: include "installer/bootstrapper/foundation/system/log.h" '
             'lies on a circle between the folders installer/bootstrapper/foundation/messages, '
             'installer/bootstrapper/foundation/system, installer/bootstrapper/foundation/values (installer/bootstrapper/foundation/values -> '
             'installer/bootstrapper/foundation/system)'], problems)

    def test_exceptions_that_match_nothing_are_reported(self):
        tables = {
            'INTERNAL_USERS': TABLES['INTERNAL_USERS'] | {('bench/bench_gone.cpp', 'platform/report')},
            'CIRCLE_EXCEPTIONS': TABLES['CIRCLE_EXCEPTIONS'] | {('print/core', 'print/windows')},
        }
        problems = self.run_on(CLEAN_TREE, tables)
        self.assertEqual(problems, [
            'check-layers: bench/bench_gone.cpp uses nothing internal to platform/report; remove it from INTERNAL_USERS',
            'check-layers: print/core no longer includes print/windows; remove it from CIRCLE_EXCEPTIONS',
        ])

    def test_the_command_names_the_problem_and_fails(self):
        import subprocess
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'locator'))
            with open(os.path.join(root, 'locator', 'a.cpp'), 'w', encoding='utf-8') as fh:
                fh.write('#include "print/core/records.h"\n')
            run = subprocess.run([sys.executable, SCRIPT, '--root', root], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn('locator/a.cpp:1: include "print/core/records.h" crosses the layers', run.stdout)

    def test_the_command_names_a_folder_it_does_not_know_without_failing_itself(self):
        import subprocess
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'installer', 'tools'))
            with open(os.path.join(root, 'installer', 'tools', 't.cpp'), 'w', encoding='utf-8') as fh:
                fh.write('#include "print/core/records.h"\n')
            run = subprocess.run([sys.executable, SCRIPT, '--root', root], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn('installer/tools/t.cpp:1: include "print/core/records.h" from installer/tools, '
                      'a folder the check does not know', run.stdout)
        self.assertNotIn('Traceback', run.stderr)


if __name__ == '__main__':
    unittest.main()
