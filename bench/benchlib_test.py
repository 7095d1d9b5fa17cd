#!/usr/bin/python3
"""Checks of the bench scripts' shared helpers (bench/benchlib.py) that need no
program, port or pyserial: the peers' plan and options, CPU lists, figures."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402


class PlanFile:
    def __init__(self, text):
        f = tempfile.NamedTemporaryFile("w", suffix=".plan", delete=False)
        f.write(text)
        f.close()
        self.path = f.name

    def __enter__(self):
        return self.path

    def __exit__(self, *_):
        os.unlink(self.path)


class ParsePlan(unittest.TestCase):
    def test_commands_and_expected_texts_keep_their_number_sign(self):
        text = ("# a comment\n"
                "   # an indented one\n"
                "\n"
                "send *pow=?#      expect *POW=ON#\n"
                "send *vol=?#      expect *VOL={number}#\n"
                "send \"*a b#\"\n")
        with PlanFile(text) as path:
            steps = benchlib.parse_plan(path)
        self.assertEqual([(k, n, c) for k, n, c, _ in steps],
                         [("send", 4, "*pow=?#"), ("send", 5, "*vol=?#"), ("send", 6, "*a b#")])
        self.assertTrue(steps[0][3].search(b"\r*POW=ON#\r\n"))
        self.assertIsNone(steps[0][3].search(b"\r*POW=ON\r\n"))
        self.assertTrue(steps[1][3].search(b"*VOL=15#"))
        self.assertIsNone(steps[1][3].search(b"*VOL=#"))
        self.assertIsNone(steps[2][3])

    def test_waits_only_where_taken(self):
        cases = [("wait 500\n", 0.5), ("wait 250ms\n", 0.25), ("wait 2s\n", 2.0)]
        for text, seconds in cases:
            with self.subTest(text=text), PlanFile(text) as path:
                self.assertEqual(benchlib.parse_plan(path, waits=True),
                                 [("wait", 1, seconds, None)])
                with self.assertRaisesRegex(ValueError, ":1: not a step this script takes"):
                    benchlib.parse_plan(path)

    def test_other_lines_are_refused_with_their_line(self):
        for text in ["send\n", "send *a# expect\n", "send *a# within 2s\n", "state\n",
                     "send *a#\nwait soon\n", "send *a# # comment\n"]:
            with self.subTest(text=text), PlanFile(text) as path:
                with self.assertRaises(ValueError):
                    benchlib.parse_plan(path, waits=True)


class PeerOptions(unittest.TestCase):
    def test_options_stand_anywhere(self):
        o = benchlib.parse_peer_options(["P", "--wait", "40", "*a#", "--limit", "500",
                                         "--plan", "x.plan"])
        self.assertEqual(o, (0.04, 0.5, "x.plan", ["P", "*a#"]))
        self.assertEqual(benchlib.parse_peer_options(["P"]), (1.0, 30.0, None, ["P"]))

    def test_a_time_is_whole_milliseconds(self):
        for bad in ["soon", "-1", "1.5"]:
            with self.subTest(bad=bad):
                with self.assertRaisesRegex(ValueError, "--wait takes whole milliseconds"):
                    benchlib.parse_peer_options(["--wait", bad, "P"])


class FakePort:
    def __init__(self, blocks):
        self.blocks, self.written, self.in_waiting = list(blocks), b"", 0

    def write(self, data):
        self.written += data

    def read(self, _):
        return self.blocks.pop(0) if self.blocks else b""


class Exchange(unittest.TestCase):
    def test_frames_the_command_and_takes_every_block(self):
        port = FakePort([b"\r*pow", b"=?#\r*POW=ON#", b"\r\n"])
        self.assertEqual(benchlib.exchange(port, "*pow=?#", 0.04, 30), b"\r*pow=?#\r*POW=ON#\r\n")
        self.assertEqual(port.written, b"\r*pow=?#\r")


class Cpus(unittest.TestCase):
    def test_lists_and_ranges(self):
        self.assertEqual(benchlib.cpu_list("2-5,8"), {2, 3, 4, 5, 8})
        self.assertEqual(benchlib.cpu_list("3"), {3})
        self.assertEqual(benchlib.cpu_ranges({8, 2, 3, 4, 5, 10}), "2-5,8,10")

    def test_a_bad_list_is_refused(self):
        for bad in ["x", "5-2", "1,,2", ""]:
            with self.subTest(bad=bad):
                with self.assertRaises(SystemExit):
                    benchlib.cpu_list(bad)


class Figures(unittest.TestCase):
    def test_quartiles(self):
        self.assertEqual(benchlib.quartiles([7]), (7, 7, 7, 7, 7))
        median, p25, p75, lowest, highest = benchlib.quartiles([4, 1, 3, 2, 5])
        self.assertEqual((median, lowest, highest), (3, 1, 5))
        self.assertLess(p25, median)
        self.assertGreater(p75, median)

    def test_spread_of_nothing_is_dashes(self):
        self.assertEqual(benchlib.spread([], width=3), "  -   -   -   -   -")
        self.assertEqual(benchlib.spread([1.0], "%4.1f"), " 1.0  1.0  1.0  1.0  1.0")


if __name__ == "__main__":
    unittest.main()
