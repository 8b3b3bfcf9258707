"""The module direction check, on small trees made for each case."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), '..', '..', 'scripts', 'check_module_deps.py')

TOP = '''
foreach(mod core net worker host)
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/${mod}/CMakeLists.txt)
    add_subdirectory(src/${mod})
  endif()
endforeach()
'''


NESTED_TOP = '''
foreach(mod core net
            host/process host/connect host/console entry)
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/${mod}/CMakeLists.txt)
    add_subdirectory(src/${mod})
  endif()
endforeach()
'''

NESTED = {
    'core': 'pontis_module(core SOURCES a.cpp)\n',
    'net': 'pontis_module(net SOURCES n.cpp DEPS pontis_core)\n',
    'host/process': 'pontis_module(host_process SOURCES p.cpp DEPS pontis_core)\n',
    'host/connect': 'pontis_module(host_connect SOURCES c.cpp DEPS pontis_host_process pontis_net)\n',
    'host/console': 'pontis_module(host_console SOURCES u.cpp DEPS pontis_host_connect)\n',
    'entry': 'pontis_module(entry SOURCES e.cpp DEPS pontis_host_console)\n',
}


def make_tree(root, modules, files, top=TOP):
    with open(os.path.join(root, 'CMakeLists.txt'), 'w') as f:
        f.write(top)
    for mod, cmake in modules.items():
        os.makedirs(os.path.join(root, 'src', mod), exist_ok=True)
        with open(os.path.join(root, 'src', mod, 'CMakeLists.txt'), 'w') as f:
            f.write(cmake)
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)


BASE = {
    'core': 'pontis_module(core SOURCES a.cpp DEPS fmt::fmt)\n',
    'net': 'pontis_module(net SOURCES n.cpp DEPS pontis_core)\n',
    'worker': 'pontis_module(worker\n  SOURCES w.cpp\n  DEPS pontis_net)\n',
    'host': '# pontis_worker only through the link below\npontis_module(host SOURCES h.cpp DEPS pontis_core)\n'
            'target_link_libraries(pontis_host PUBLIC pontis_worker)\n',
}


# A session seam, one feature module and the session that it must not reach.
SEAM_TOP = '''
set(PONTIS_FEATURE_MODULES exec)
foreach(mod core feature exec worker host)
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/${mod}/CMakeLists.txt)
    add_subdirectory(src/${mod})
  endif()
endforeach()
'''

SEAM = {
    'core': 'pontis_module(core SOURCES a.cpp)\n',
    'feature': 'pontis_module(feature SOURCES f.cpp DEPS pontis_core)\n',
    'exec': 'pontis_module(exec SOURCES e.cpp DEPS pontis_feature)\n',
    'worker': 'pontis_module(worker SOURCES w.cpp DEPS pontis_feature)\n',
    'host': 'pontis_module(host SOURCES h.cpp DEPS pontis_worker pontis_exec)\n',
}


class ModuleDepsTest(unittest.TestCase):
    def run_check(self, modules, files, top=TOP):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, modules, files, top)
            p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            return p.returncode, p.stdout

    def test_cases(self):
        cases = [
            ('own and declared modules', BASE, {'src/worker/w.cpp': '#include "worker/w.hpp"\n#include "net/n.hpp"\n'}, 0, ''),
            ('through a dependency', BASE, {'src/worker/w.cpp': '#include "core/error.hpp"\n'}, 0, ''),
            ('through a link line', BASE, {'src/host/h.cpp': '#include "net/n.hpp"\n'}, 0, ''),
            ('system and third-party headers', BASE, {'src/net/n.cpp': '#include <gst/gst.h>\n#include "fmt/format.h"\n'}, 0, ''),
            ('a module to its right', BASE, {'src/net/n.cpp': '#include "worker/w.hpp"\n'}, 1,
             'src/net/n.cpp: includes "worker/…" but pontis_net does not depend on pontis_worker'),
            ('a module not depended on', dict(BASE, worker='pontis_module(worker SOURCES w.cpp DEPS pontis_core)\n'),
             {'src/worker/detail/x.hpp': '  #  include "net/websocket.hpp"\n'}, 1,
             'src/worker/detail/x.hpp: includes "net/…" but pontis_worker does not depend on pontis_net'),
            ('a dependency against the order', dict(BASE, net='pontis_module(net SOURCES n.cpp DEPS pontis_worker)\n'), {},
             1, 'pontis_net depends on pontis_worker, which comes after it'),
        ]
        for name, modules, files, code, text in cases:
            with self.subTest(name):
                rc, out = self.run_check(modules, files)
                self.assertEqual(rc, code, out)
                self.assertIn(text, out)

    def test_modules_inside_a_folder(self):
        cases = [
            ('a sub-module and what it depends on', {
                'src/host/console/u.cpp': '#include "host/console/u.hpp"\n#include "host/connect/c.hpp"\n'
                                          '#include "host/process/p.hpp"\n#include "net/n.hpp"\n',
                'src/entry/e.cpp': '#include "host/console/u.hpp"\n'}, 0, 'ok'),
            ('a sub-module to its right', {'src/host/process/p.cpp': '#include "host/connect/c.hpp"\n'}, 1,
             'src/host/process/p.cpp: includes "host/connect/…" but pontis_host_process does not depend on '
             'pontis_host_connect'),
            ('a sibling not depended on', {'src/host/connect/detail/d.hpp': '#include "host/console/u.hpp"\n'}, 1,
             'src/host/connect/detail/d.hpp: includes "host/console/…" but pontis_host_connect does not depend on '
             'pontis_host_console'),
            ('a module below, not depended on', {'src/host/process/p.cpp': '#include "net/n.hpp"\n'}, 1,
             'pontis_host_process does not depend on pontis_net'),
        ]
        for name, files, code, text in cases:
            with self.subTest(name):
                rc, out = self.run_check(NESTED, files, NESTED_TOP)
                self.assertEqual(rc, code, out)
                self.assertIn(text, out)
        with self.subTest('a sub-module depending against the order'):
            modules = dict(NESTED)
            modules['host/process'] = 'pontis_module(host_process SOURCES p.cpp DEPS pontis_host_console)\n'
            rc, out = self.run_check(modules, {}, NESTED_TOP)
            self.assertEqual(rc, 1, out)
            self.assertIn('src/host/process/CMakeLists.txt: pontis_host_process depends on pontis_host_console, '
                          'which comes after it', out)

    def test_the_feature_seam(self):
        cases = [
            ('features and the session meet where the session is composed', SEAM,
             {'src/exec/e.cpp': '#include "feature/feature.hpp"\n', 'src/worker/w.cpp': '#include "feature/feature.hpp"\n',
              'src/host/h.cpp': '#include "exec/exec_host.hpp"\n#include "worker/session.hpp"\n'}, 0, 'ok'),
            ('a feature module includes the session', SEAM, {'src/exec/e.cpp': '#include "worker/session.hpp"\n'}, 1,
             'src/exec/e.cpp: includes "worker/…" but pontis_exec does not depend on pontis_worker'),
            ('a feature module depends on the session', dict(SEAM, exec='pontis_module(exec SOURCES e.cpp DEPS pontis_worker)\n'),
             {}, 1, 'pontis_exec depends on pontis_worker, which comes after it'),
            ('the session depends on a feature module',
             dict(SEAM, worker='pontis_module(worker SOURCES w.cpp DEPS pontis_exec)\n'),
             {'src/worker/w.cpp': '#include "exec/exec_host.hpp"\n'}, 1,
             'pontis_worker depends on the feature module pontis_exec'),
        ]
        for name, modules, files, code, text in cases:
            with self.subTest(name):
                rc, out = self.run_check(modules, files, SEAM_TOP)
                self.assertEqual(rc, code, out)
                self.assertIn(text, out)

    def test_the_project_itself(self):
        p = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout)


if __name__ == '__main__':
    unittest.main()
