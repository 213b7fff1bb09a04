// Prints what hyparquet reads from a Parquet file as JSON: the footer's schema, row count and
// key-value metadata, and every column with each value tagged by its JavaScript type
// ("i:" BigInt, "d:" number, "s:" string; null stays null).
// Usage: node read_with_hyparquet.mjs <node_modules folder> <file.parquet>
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'

const [modules, filename] = process.argv.slice(2)
const { asyncBufferFromFile, parquetMetadataAsync, parquetReadObjects } =
  await import(pathToFileURL(join(modules, 'hyparquet', 'src', 'node.js')).href)

const file = await asyncBufferFromFile(filename)
const metadata = await parquetMetadataAsync(file)
const rows = await parquetReadObjects({ file })

const tag = (value) => {
  if (value === null) return null
  if (typeof value === 'bigint') return `i:${value}`
  if (typeof value === 'number') return `d:${Object.is(value, -0) ? '-0' : String(value)}`
  if (typeof value === 'string') return `s:${value}`
  return `?:${typeof value}`
}
const leaves = metadata.schema.slice(1)
const columns = leaves.map((leaf) => ({ name: leaf.name, values: rows.map((row) => tag(row[leaf.name])) }))

process.stdout.write(JSON.stringify({
  num_rows: Number(metadata.num_rows),
  row_groups: metadata.row_groups.length,
  schema: leaves.map((leaf) => ({
    name: leaf.name,
    type: leaf.type,
    repetition_type: leaf.repetition_type,
    converted_type: leaf.converted_type ?? null,
    logical_type: leaf.logical_type?.type ?? null,
  })),
  key_value_metadata: (metadata.key_value_metadata ?? []).map((kv) => [kv.key, kv.value ?? null]),
  created_by: metadata.created_by ?? null,
  columns,
}))
