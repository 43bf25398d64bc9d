/*
 * cow_main.h - module load and unload.
 */
#ifndef VLK_COW_MAIN_H
#define VLK_COW_MAIN_H

int vlk_init(void);
void vlk_exit(void);
/* 0 when every session was stopped, 1 otherwise; also the Unload command */
int vlk_unload(void);

#endif /* VLK_COW_MAIN_H */
