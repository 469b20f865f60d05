"""The source directories form layers: each includes only the ones below it, so no directory
includes one that includes it back."""
import os
import re
import unittest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
# Top to bottom: a directory may include itself and those after it.
LAYERS = ["app", "service", "sensor", "core", "rtsi", "log"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/', re.M)


class Layers(unittest.TestCase):
    def test_every_include_points_down(self):
        upward = []
        for directory in os.listdir(SRC):
            path = os.path.join(SRC, directory)
            if not os.path.isdir(path):
                continue
            self.assertIn(directory, LAYERS, "a new directory needs its place among the layers")
            allowed = set(LAYERS[LAYERS.index(directory):])
            for root, _, files in os.walk(path):
                for name in files:
                    if name.endswith((".h", ".cpp")):
                        with open(os.path.join(root, name), encoding="utf-8") as source:
                            for target in INCLUDE.findall(source.read()):
                                if target in LAYERS and target not in allowed:
                                    upward.append(f"{os.path.relpath(os.path.join(root, name), SRC)} -> {target}/")
        self.assertEqual(upward, [])


if __name__ == "__main__":
    unittest.main()
