"""The features of a sweep of small-mpi, a module each, whose Feature
(feature.py) says for itself its options, the words it adds to a run,
the lines it expects and how it parses them, its columns of raw.csv and
summary.csv, its rows and notes in compare, its word in the report and
what --resume refuses. FEATURES lists them: a new feature is a module and
a line here. Their order is that of their options in --help and their
turn at every step; raw.csv's columns come in the order of the schemas
that first had them (SINCE), then in this.

    phases     --phases: the phases of every run
    layout     --shared, --dirs and --verify
    evidence   small-mpi's cache step between the phases: its mode and
               the evidence of what it left cached
    sync       --sync: how the create phase makes its files durable
    latency    --latency: the time one file took
    stonewall  --stonewall: the create phase bounded by time
    timeline   --timeline and --interval: the files of each interval
    profile    --profile: a recipe's options and its score"""

from . import (evidence, latency, layout, phases, profile, stonewall, sync,
               timeline)

FEATURES = (phases.FEATURE, layout.FEATURE, evidence.FEATURE, sync.FEATURE,
            latency.FEATURE, stonewall.FEATURE, timeline.FEATURE,
            profile.FEATURE)
# The names of all their options, each an option of small-mpi.
OPTIONS = tuple(option for feature in FEATURES for option in feature.OPTIONS)


def by_schema():
    """The features in the order their columns come in raw.csv and
    summary.csv: by the schema that first had them, then as listed."""
    return sorted((feature for feature in FEATURES if feature.SINCE),
                  key=lambda feature: feature.SINCE)
