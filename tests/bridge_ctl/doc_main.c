/*
 * The host program around the document's backup (tests/support/doc_backup.c):
 *   doc COWDIR CHUNKS FULL_IMAGE FINAL_IMAGE
 * backs up /dev/sda1 (8:1) of the bridge directory in VLK_BRIDGE, writes the
 * image after the full backup and after the incremental one, and prints
 * what the backup tells; exit status 0 when every step went as the
 * document says.
 */
static const char *full_image;
static unsigned char *the_image;
static unsigned long long the_chunks;

static int save(const char *path)
{
	FILE *f = fopen(path, "wb");
	size_t n;

	if (!f)
		return -1;
	n = fwrite(the_image, 65536, the_chunks, f);
	return fclose(f) == 0 && n == the_chunks ? 0 : -1;
}

static void after_full(void *arg)
{
	(void)arg;
	if (save(full_image) != 0)
		perror("doc: full image");
}

int main(int argc, char **argv)
{
	struct vlk_doc_result res;
	int r;

	if (argc != 5) {
		fprintf(stderr, "usage: doc COWDIR CHUNKS FULL_IMAGE FINAL_IMAGE\n");
		return 2;
	}
	full_image = argv[3];
	the_chunks = strtoull(argv[2], NULL, 10);
	the_image = calloc(the_chunks, 65536);
	if (!the_image)
		return 2;
	r = vlk_doc_backup(argv[1], 8, 1, "/dev/sda1", the_image, the_chunks, after_full, NULL, &res);
	printf("step %d: %s\n", res.failed_step, res.what);
	printf("full %llu changed %llu incremental %llu tracking %d\n", res.full_chunks, res.changed_chunks,
	       res.incremental_chunks, res.tracking);
	if (r == 0 && save(argv[4]) != 0) {
		perror("doc: final image");
		r = 1;
	}
	return r ? 1 : 0;
}
