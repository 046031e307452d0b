"""Routes fixed queries through an installed or unpacked skarvel_core_ext and prints the
results exactly (distances as float.hex), one line per query, for comparing builds of
different architectures. Standard library only (array.array for the embeddings), so it
runs on a bare interpreter.

    python wheel_smoke.py EXTENSION_FOLDER CHECKPOINT...
"""

import array
import sys


def queries(dim: int, count: int) -> list[array.array]:
    # A 64-bit linear congruential generator: the same values on every machine.
    state = 0x853C49E6748FEA9B
    out = []
    for _ in range(count):
        row = array.array("f")
        for _ in range(dim):
            state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
            row.append(((state >> 40) / 2**24 - 0.5) * 0.2)
        out.append(row)
    return out


def main() -> None:
    sys.path.insert(0, sys.argv[1])
    import skarvel_core_ext as ext

    for path in sys.argv[2:]:
        checkpoint = ext.load_checkpoint(path)
        if checkpoint.embedding.dtype != "float32":
            raise SystemExit(f"error: {path} is not a float32 checkpoint")
        engine = ext.Skarvel32.from_checkpoint(checkpoint)
        for i, row in enumerate(queries(engine.embedding_dim, 16)):
            for bias in (0.0, 0.5, 1.0):
                r = engine.route(row, bias)
                ranking = ",".join([r.selected_model, *r.alternatives])
                print(f"{path} q{i} b{bias}: {r.cluster_id} {r.cluster_distance.hex()} {ranking}")


if __name__ == "__main__":
    main()
