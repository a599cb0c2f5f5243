"""Independent reference executor for transactions: the transaction check,
the execution frame and the rules of the 26 kinds over the ledger state
model of tools/oracle/state, with the scripted sequence that
tools/oracle/exec_oracle.py writes to node/tests/vectors/exec.tsv.

Standard library only; signatures come from tools/oracle/exec_sign.mjs.
"""
