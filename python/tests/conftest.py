"""Fixtures: simulated instruments (testing/ombrix_sim.py) and Generators on
them, their FPGA loaded."""

import pytest

import ombrix
from ombrix_sim import Simulator, program, write_image


def _simulator():
    path = program()
    if not path:
        pytest.skip("OMBRIX_SIM names no ombrix-sim program (CTest sets it)")
    return path


@pytest.fixture(scope="session")
def image(tmp_path_factory):
    """The FPGA image the simulated instrument expects, as a file."""
    path = tmp_path_factory.mktemp("image") / "Ombrix.fpga"
    return write_image(path, _simulator())


@pytest.fixture
def start_sim(tmp_path):
    """Starts simulators on links in the test's folder; stops them after it."""
    path = _simulator()
    started = []

    def start():
        sim = Simulator(tmp_path / ("port%d" % len(started)), program=path)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim):
    """One simulated instrument."""
    return start_sim()


@pytest.fixture
def open_generator(image):
    """Opens a Generator on a simulator and loads its FPGA; closes them all
    after the test."""
    opened = []

    def open_on(sim):
        gen = ombrix.Generator(sim.link)
        opened.append(gen)
        gen.load_fpga(image)
        return gen

    yield open_on
    for gen in opened:
        gen.close()


@pytest.fixture
def gen(sim, open_generator):
    """A Generator on one simulator, its FPGA loaded."""
    return open_generator(sim)
