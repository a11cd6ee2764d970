"""The taskmill demo: a Mill with agents on a local model server.

The agents land in a later step; until then this prints what the demo will do.
"""

import taskmill


def main() -> None:
    print(f"taskmill {taskmill.__name__}: the module imports; the demo run arrives with the agents.")


if __name__ == "__main__":
    main()
