"""Independent model of quorveler's signed records, used to produce golden
vectors: canonical encoding and hashes (enc), JSON reading and writing
(jsonio), accounts and transactions (txs), consensus records (blocks) and the
named operations that the vector files exercise (ops).

Standard library only (hashlib, json), so that it shares nothing with the
node's own code.
"""
